using System;
using System.Collections.Generic;
using static System.Math;

namespace Shop.Orders
{
    /// <summary>Where an order stands.</summary>
    public enum OrderState { Open, Paid = 2, Shipped }

    public delegate void OrderChanged(Order order, OrderState previous);

    public interface IOrderStore
    {
        Order Find(Guid id);
        void Save(Order order);
    }

    /// <summary>One customer order.</summary>
    public class Order
    {
        public const int MaxLines = 50;
        private readonly List<Line> _lines = new();
        public event OrderChanged Changed;

        public Guid Id { get; } = Guid.NewGuid();
        public OrderState State { get; private set; }

        public Order(IEnumerable<Line> lines)
        {
            _lines.AddRange(lines);
        }

        ~Order() { }

        public decimal Total()
        {
            decimal sum = 0;
            foreach (var l in _lines) sum += l.Price * l.Quantity;
            return Round(sum, 2);
        }

        // A plain comment hides nothing below but gives no doc either.
        public void Pay()
        {
            var previous = State;
            State = OrderState.Paid;
            Changed?.Invoke(this, previous);
        }

        public record Line(string Sku, decimal Price, int Quantity);

        private struct Totals
        {
            public decimal Net, Tax;
        }
    }
}

namespace Shop.Reports;

public static class Summary
{
    public static string Describe(Order o) => $"{o.Id}: {o.Total()}";
}
