"""Stock keeping for a small warehouse: items, bins, and the moves between them."""
from __future__ import annotations

import dataclasses
import json
from collections import defaultdict
from typing import Iterable, Iterator

MAX_BIN_WEIGHT = 500
DEFAULT_UNIT = "kg"
_CACHE_SIZE = 128
version = "1.4"


class InventoryError(Exception):
    """Raised when a move cannot be made."""


@dataclasses.dataclass
class Item:
    sku: str
    weight: float
    fragile: bool = False

    def label(self) -> str:
        """The text printed on the item's tag."""
        flag = " (fragile)" if self.fragile else ""
        return f"{self.sku}: {self.weight}{DEFAULT_UNIT}{flag}"


class Bin:
    """A shelf place holding items up to a weight limit."""

    capacity = MAX_BIN_WEIGHT

    def __init__(self, name: str, capacity: float | None = None) -> None:
        self.name = name
        self.items: list[Item] = []
        if capacity is not None:
            self.capacity = capacity

    @property
    def load(self) -> float:
        return sum(i.weight for i in self.items)

    def fits(self, item: Item) -> bool:
        # Fragile items need a little room around them.
        margin = 5 if item.fragile else 0
        return self.load + item.weight + margin <= self.capacity

    def put(self, item: Item) -> None:
        if not self.fits(item):
            raise InventoryError(f"{item.sku} does not fit in {self.name}")
        self.items.append(item)

    def take(self, sku: str) -> Item:
        for index, item in enumerate(self.items):
            if item.sku == sku:
                return self.items.pop(index)
        raise InventoryError(f"{sku} is not in {self.name}")

    @staticmethod
    @functools_free
    def describe(bin_: "Bin") -> str:
        return f"{bin_.name} ({bin_.load}/{bin_.capacity})"

    class Slot:
        """Nested: not part of the outline."""

        def position(self):
            return 0


## Moves an item between two bins, all or nothing.
def move(source: Bin, target: Bin, sku: str) -> None:
    item = source.take(sku)
    try:
        target.put(item)
    except InventoryError:
        source.put(item)
        raise


async def audit(bins: Iterable[Bin]) -> dict[str, float]:
    """Total load per bin."""
    totals: dict[str, float] = {}
    for b in bins:
        totals[b.name] = b.load
    return totals


def heaviest(bins: Iterable[Bin]) -> Iterator[Item]:
    def weight(item: Item) -> float:
        return item.weight

    everything = [i for b in bins for i in b.items]
    yield from sorted(everything, key=weight, reverse=True)


@register("json")
def dump(bins: Iterable[Bin]) -> str:
    by_bin = defaultdict(list)
    for b in bins:
        for i in b.items:
            by_bin[b.name].append(dataclasses.asdict(i))
    return json.dumps(by_bin, sort_keys=True)


SKU_PREFIX, SKU_WIDTH = "WH", 8
ALIASES = COLOURS = ("red", "green")

if __name__ == "__main__":
    import sys

    print(dump([Bin(arg) for arg in sys.argv[1:]]))
