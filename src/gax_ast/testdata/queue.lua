-- A simple FIFO queue.
local class = require("middleclass")
local log = require "log"
require("strict")

local MAX_SIZE = 1000
local Queue = {}
Queue.__index = Queue

function Queue.new(capacity)
  local self = setmetatable({}, Queue)
  self.items, self.first, self.last = {}, 1, 0
  self.capacity = capacity or MAX_SIZE
  return self
end

function Queue:push(value)
  if self.last - self.first + 1 >= self.capacity then
    error("queue full")
  end
  self.last = self.last + 1
  self.items[self.last] = value
end

function Queue:pop()
  local value = self.items[self.first]
  self.items[self.first] = nil
  self.first = self.first + 1
  return value
end

local function drain(q, f)
  while q.first <= q.last do
    f(q:pop())
  end
end

on_error = function(msg) log.warn(msg) end
VERSION = "1.0"

return Queue
