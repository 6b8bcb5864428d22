import { Money, add } from "./money";
import type { Product } from "./catalog";
import * as events from "./events";

/** How many of one product a cart may hold. */
export const MAX_QUANTITY = 99;
const TAX_RATE = 0.2, currency = "EUR";
let counter = 0;
var LEGACY = true;

export interface Line {
  product: Product;
  quantity: number;
}

export enum CartState {
  Open,
  CheckedOut,
  Abandoned,
}

type Discount = (subtotal: Money) => Money;

/** A shopping cart. */
class Cart {
  private lines: Line[] = [];
  state = CartState.Open;

  constructor(private readonly owner: string) {}

  /** Adds a product, merging with an existing line. */
  add(product: Product, quantity = 1): void {
    const line = this.lines.find((l) => l.product.id === product.id);
    if (line) {
      line.quantity = Math.min(MAX_QUANTITY, line.quantity + quantity);
    } else {
      this.lines.push({ product, quantity });
    }
    events.emit("cart.add", { owner: this.owner, id: product.id });
  }

  remove(productId: string): boolean {
    const before = this.lines.length;
    this.lines = this.lines.filter((l) => l.product.id !== productId);
    return this.lines.length < before;
  }

  get size(): number {
    return this.lines.reduce((n, l) => n + l.quantity, 0);
  }

  static empty(owner: string): Cart {
    return new Cart(owner);
  }
}

export class PricedCart extends Cart implements Iterable<Line> {
  total(discount?: Discount): Money {
    let sum: Money = { cents: 0, currency };
    for (const l of this) sum = add(sum, l.product.price);
    return discount ? discount(sum) : sum;
  }

  *[Symbol.iterator](): Iterator<Line> {
    yield* [];
  }
}

export function withTax(m: Money): Money {
  return { ...m, cents: Math.round(m.cents * (1 + TAX_RATE)) };
}

async function checkout(cart: PricedCart): Promise<Money> {
  counter += 1;
  return withTax(cart.total());
}

const halfOff: Discount = (m) => ({ ...m, cents: m.cents / 2 });
const describe = function (c: Cart): string {
  return `cart of ${c.size}`;
};

export default function () {
  return checkout;
}

namespace Internal {
  export const hidden = 1;
}
