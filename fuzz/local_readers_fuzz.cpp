// The local model layer's readers of outside input: hub repository listings, weights indexes,
// config.json geometries, management records (identity records and removal tombstones),
// /proc/meminfo and `df -Pk` output, and decimal counts. Nothing may crash; what reads must hold
// what the readers promise (sorted distinct shards, a usable geometry, a record that writes back to
// itself, a count that reads back from its digits).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gax_local/readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned mode = data[0] % 8;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (mode) {
    case 0: {
      (void)gax_local::parse_repo_listing(text);
      break;
    }
    case 1: {
      auto shards = gax_local::weight_map_shards(text);
      if (shards && (!std::is_sorted(shards->begin(), shards->end()) ||
                     std::adjacent_find(shards->begin(), shards->end()) != shards->end()))
        std::abort();
      break;
    }
    case 2: {
      auto g = gax_local::geometry_from_config(text);
      if (g && (g->layers == 0 || g->kv_heads == 0 || g->head_dim == 0 || g->dtype_bytes == 0)) std::abort();
      break;
    }
    case 3: {
      auto r = gax_local::parse_identity_record(text);
      if (r) {
        auto again = gax_local::parse_identity_record(gax_local::identity_record_text(r->model_id));
        if (!again || again->model_id != r->model_id) std::abort();
      }
      break;
    }
    case 4: {
      (void)gax_local::parse_tombstone(text);
      break;
    }
    case 5: {
      (void)gax_local::parse_mem_available_mb(text);
      break;
    }
    case 6: {
      (void)gax_local::disk_space_refusal("/models/x", text.size(), text);
      break;
    }
    case 7: {
      // A count writes back as its digits (a leading "+" and leading zeros aside).
      auto n = gax_local::parse_count(text);
      if (n && gax_local::parse_count(std::to_string(*n)) != n) std::abort();
      break;
    }
  }
  return 0;
}
