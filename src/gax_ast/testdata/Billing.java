package com.example.billing;

import java.math.BigDecimal;
import java.time.LocalDate;
import java.util.*;
import static java.util.Objects.requireNonNull;

/** An invoice with its lines and due date. */
public final class Invoice {
    public static final int MAX_LINES = 200;
    private final String number;
    private final List<Line> lines = new ArrayList<>();
    private LocalDate due, issued;

    /** Starts an empty invoice. */
    public Invoice(String number, LocalDate due) {
        this.number = requireNonNull(number);
        this.due = due;
    }

    public Invoice add(Line line) {
        if (lines.size() >= MAX_LINES) {
            throw new IllegalStateException("too many lines");
        }
        lines.add(line);
        return this;
    }

    @Override
    public String toString() {
        return number + " (" + lines.size() + " lines)";
    }

    BigDecimal total() {
        return lines.stream().map(Line::amount).reduce(BigDecimal.ZERO, BigDecimal::add);
    }

    static class Line {
        BigDecimal amount() { return BigDecimal.ONE; }
    }

    static {
        System.out.println("loaded");
    }
}

interface Payable {
    int GRACE_DAYS = 14;
    BigDecimal amountDue();
    default boolean overdue(LocalDate today) { return false; }
}

enum Status { DRAFT, SENT, PAID; boolean open() { return this != PAID; } }

record Payment(String invoice, BigDecimal amount) {
    Payment {
        requireNonNull(invoice);
    }
    boolean partial(BigDecimal due) { return amount.compareTo(due) < 0; }
}

@interface Audited {
    String by() default "";
}
