const std = @import("std");
const math = @import("std").math;
const Allocator = std.mem.Allocator;

/// A 2D vector.
pub const Vec2 = struct {
    x: f32,
    y: f32,

    pub fn add(a: Vec2, b: Vec2) Vec2 {
        return .{ .x = a.x + b.x, .y = a.y + b.y };
    }
};

pub const Axis = enum { x, y };

const Shape = union(enum) { circle: f32, square: f32 };

var counter: u32 = 0;
const epsilon = 1e-6;

pub fn length(v: Vec2) f32 {
    return @sqrt(v.x * v.x + v.y * v.y);
}

fn scaled(v: Vec2, k: f32) Vec2 {
    return .{ .x = v.x * k, .y = v.y * k };
}

test "adding vectors" {
    const r = Vec2.add(.{ .x = 1, .y = 2 }, .{ .x = 3, .y = 4 });
    try std.testing.expectEqual(@as(f32, 4), r.x);
}

test length {}
