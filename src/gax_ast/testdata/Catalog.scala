package shop.catalog

import scala.collection.mutable.{Map => MMap}
import java.time.Instant

/** A product line in the catalogue. */
final case class Item(sku: String, price: BigDecimal) {
  def discounted(rate: Double): Item = copy(price = price * (1 - rate))
  val label = s"$sku @ $price"
}

trait Priced {
  def price: BigDecimal
  def total(qty: Int): BigDecimal = price * qty
}

object Catalog {
  import scala.util.Try

  private val items = MMap.empty[String, Item]
  var updatedAt: Instant = Instant.EPOCH

  def add(item: Item): Unit = {
    items(item.sku) = item
    updatedAt = Instant.now()
  }

  def find(sku: String): Option[Item] = items.get(sku)

  class Index(keys: Seq[String]) {
    def size: Int = keys.length
  }
}

type Sku = String

def main(args: Array[String]): Unit =
  println(Catalog.find(args.head))

val (low, high) = (0, 100)

enum Category { case Food, Tools }
