// Pieces of context assembly: fact ranking helpers and conversation selection.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gax_memory/graph.hpp"

namespace gax_memory {

std::vector<std::string> extract_file_paths(std::string_view query);
std::set<std::string> extract_identifiers(std::string_view query);
float keyword_overlap(std::string_view query, std::string_view key, std::string_view content);
float file_affinity_score(const std::vector<std::string>& query_paths, const std::vector<std::string>& patterns);

// Drops interruptions, digressions and scope-marked turns; turns run oldest first.
std::vector<const MemNode*> filter_conversation(const std::vector<const MemNode*>& turns);

// "## Recent Context" from the conversation layer within the token budget, or empty.
std::string recent_context_section(const MemoryGraph& graph, std::uint64_t conv_budget);
// "## Known Unknowns" from the conversation turns, or empty.
std::string known_unknowns_section(const MemoryGraph& graph);

}  // namespace gax_memory
