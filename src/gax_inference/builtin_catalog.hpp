// The catalogue the system carries: 70 rows of local and remote models, compiled in as one JSON
// document and parsed once per process, followed by the 23 rows of the curated OpenRouter models
// (each a direct row and, for most, the maker's managed-gateway alias), built afresh on every call.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gax_inference/schema.hpp"

namespace gax_home {
class Env;
}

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
  // Where the curated rows' gateway aliases read TINDLOW_API_BASE, which takes the place of
  // `maker_api_base` for them when set and not blank; none: `maker_api_base` serves.
  std::shared_ptr<const gax_home::Env> env;
};

// The document's text, as compiled in.
std::string_view builtin_catalog_text();

// A new copy of the built-in rows, in document order, then the curated OpenRouter rows in their
// own order (`openrouter::curated_schemas`). The first call parses the document (every later one
// reuses it); a document that does not parse stops the process with
// "builtin_catalog.json failed to parse — fix the JSON, not this code".
std::vector<ModelSchema> builtin_catalog();
// The same rows with the settings' endpoints, client id and benchmark links in place of the
// defaults in the document's rows, and the settings' maker API base in the gateway aliases.
std::vector<ModelSchema> builtin_catalog(const BuiltinCatalogSettings& settings);

}  // namespace gax_inference
