<?php
declare(strict_types=1);

namespace Shop\Catalog;

use Shop\Money\Price;
use function Shop\Util\slugify;
use Shop\Repo\{ProductRepo, CategoryRepo as Categories};

const CURRENCY = 'EUR';

/** A product on sale. */
final class Product implements \JsonSerializable
{
    use HasTimestamps;

    public const MAX_NAME = 120;
    private ?string $slug = null;
    protected array $tags = [], $images = [];

    public function __construct(private string $name, private Price $price)
    {
    }

    /** The URL part naming this product. */
    public function slug(): string
    {
        return $this->slug ??= slugify($this->name);
    }

    public function jsonSerialize(): mixed
    {
        return ['name' => $this->name, 'price' => $this->price];
    }

    abstract protected function visible(): bool;
}

interface Searchable
{
    public function search(string $query): array;
}

trait HasTimestamps
{
    public function touch(): void {}
}

enum Availability: string { case InStock = 'in'; case Gone = 'out'; }

function price_of(Product $p): Price
{
    return $p->price;
}

namespace Shop\Admin;

use Shop\Catalog\Product;

class Editor
{
    public function rename(Product $p, string $name): void {}
}
?>
<p>Not code</p>
