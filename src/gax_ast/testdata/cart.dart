import 'dart:async';
import 'package:shop/money.dart' as money show Price;
export 'src/cart_item.dart';

/// A shopping cart.
class Cart extends Base with Observable {
  final List<CartItem> items = [];
  int _version = 0;

  Cart();

  void add(CartItem item) {
    items.add(item);
    _version++;
  }

  int get count => items.length;

  Future<void> save() async {}

  static Cart empty() => Cart();
}

mixin Observable {
  void notify() {}
}

enum CartState { open, closed; bool get isOpen => this == open; }

typedef Listener = void Function(Cart cart);

double total(Cart cart) {
  return cart.items.fold(0, (sum, i) => sum + i.price);
}

extension CartX on Cart {
  bool get isEmpty => items.isEmpty;
}

final defaultCart = Cart();
