// The catalogue the system carries: 70 rows of local and remote models, compiled in as one JSON
// document and parsed once per process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gax_inference/schema.hpp"

namespace gax_inference {

// Where the built-in rows send requests and point for their evidence. The defaults are the values
// the document holds; a deployment may point any of them elsewhere.
struct BuiltinCatalogSettings {
  std::string anthropic_messages_endpoint = "https://api.anthropic.com/v1/messages";
  std::string openai_api_base = "https://api.openai.com/v1";
  std::string google_api_base = "https://generativelanguage.googleapis.com/v1beta";
  std::string elevenlabs_api_base = "https://api.elevenlabs.io/v1";
  std::string chatgpt_backend_base = "https://chatgpt.com/backend-api";
  std::string maker_api_base = "https://api.tindlow.com";
  std::string maker_oauth_client_id = "gax-runtime";
  // The benchmark links of the rows start with this repository address.
  std::string benchmark_source_base = "https://github.com/tindlow/gax";
};

// The document's text, as compiled in.
std::string_view builtin_catalog_text();

// A new copy of the built-in rows, in document order. The first call parses the document (every
// later one reuses it); a document that does not parse stops the process with
// "builtin_catalog.json failed to parse — fix the JSON, not this code".
std::vector<ModelSchema> builtin_catalog();
// The same rows with the settings' endpoints, client id and benchmark links in place of the
// defaults.
std::vector<ModelSchema> builtin_catalog(const BuiltinCatalogSettings& settings);

}  // namespace gax_inference
