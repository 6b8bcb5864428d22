# frozen_string_literal: true

require 'json'
require_relative 'store/base'

module Cache
  VERSION = '2.1.0'
  DEFAULT_TTL = 300

  class Error < StandardError; end

  ## An entry with its expiry.
  class Entry
    attr_reader :value, :expires_at

    def initialize(value, ttl)
      @value = value
      @expires_at = Time.now + ttl
    end

    def expired?(now = Time.now)
      now >= @expires_at
    end
  end

  class Memory < Store::Base
    def initialize
      super
      @entries = {}
    end

    def fetch(key, ttl: DEFAULT_TTL)
      entry = @entries[key]
      return entry.value if entry && !entry.expired?

      value = yield
      @entries[key] = Entry.new(value, ttl)
      value
    end

    def self.shared
      @shared ||= new
    end

    private

    def clear
      @entries.clear
    end
  end

  def self.configure
    yield self
  end
end

def dump(cache)
  JSON.generate(cache.to_h)
end

LIMITS = { small: 10, large: 1000 }.freeze
