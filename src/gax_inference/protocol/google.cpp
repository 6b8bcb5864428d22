#include "gax_inference/protocol/google.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <map>

#include <cmath>
#include <map>
#include <type_traits>
#include <variant>

#include "gax_base/base64.hpp"
#include "gax_base/regular_file.hpp"
#include "gax_base/unicode.hpp"
#include "gax_inference/protocol/internal/reply_json.hpp"
#include "gax_inference/protocol/sse.hpp"
#include "gax_json/json.hpp"
#include "gax_json/reply.hpp"

namespace gax_inference::protocol {

namespace {

using detail::text_value;
using gax_json::Array;
using gax_json::Object;
using gax_json::Value;

constexpr std::string_view kVideoMode = "video-content-block";
constexpr std::string_view kAudioMode = "audio-content-block";
constexpr std::string_view kTooLarge =
    "the local media file is larger than the provider's inline limit (15 MB of file, 20 MB encoded); pass it by URL "
    "instead";
constexpr std::string_view kNotMedia =
    "the local file is not named as a media type the provider takes (by its extension), so it is not sent";
constexpr std::string_view kUnreadable =
    "the local media file cannot be read as a regular file, so it cannot be sent inline";

std::string_view extension_of(std::string_view lower_path) {
  const auto slash = lower_path.find_last_of('/');
  const auto dot = lower_path.find_last_of('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return lower_path.substr(dot + 1);
}

// The media type of a local file, from its extension; nothing for a file that is not of the
// block's kind. Only files named as media are ever read: a path that names anything else (a key,
// a configuration file) is refused, so a path in a conversation cannot ship arbitrary files off
// the machine.
std::optional<std::string_view> video_type_of(std::string_view path) {
  const std::string lower = gax_base::ascii_lower(path);
  const auto ext = extension_of(lower);
  if (ext == "mp4" || ext == "m4v") return "video/mp4";
  if (ext == "mov") return "video/quicktime";
  if (ext == "webm") return "video/webm";
  if (ext == "mpeg" || ext == "mpg") return "video/mpeg";
  if (ext == "avi") return "video/x-msvideo";
  if (ext == "wmv") return "video/x-ms-wmv";
  if (ext == "flv") return "video/x-flv";
  if (ext == "3gp") return "video/3gpp";
  return std::nullopt;
}

std::optional<std::string_view> audio_type_of(std::string_view path) {
  const std::string lower = gax_base::ascii_lower(path);
  const auto ext = extension_of(lower);
  if (ext == "wav") return "audio/wav";
  if (ext == "mp3") return "audio/mp3";
  if (ext == "aiff" || ext == "aif") return "audio/aiff";
  if (ext == "aac") return "audio/aac";
  if (ext == "ogg") return "audio/ogg";
  if (ext == "flac") return "audio/flac";
  return std::nullopt;
}

// The image type guessed from the end of an address (its query is deliberately not removed first).
std::string_view image_type_of_url(std::string_view url) {
  if (url.size() < 4) return "image/jpeg";
  const std::string lower = gax_base::ascii_lower(url);
  const std::string_view l = lower;
  if (l.ends_with(".png")) return "image/png";
  if (l.ends_with(".webp")) return "image/webp";
  if (l.ends_with(".heic")) return "image/heic";
  if (l.ends_with(".heif")) return "image/heif";
  return "image/jpeg";
}

// Reads a whole regular file of at most `limit` bytes. A FIFO or device is refused without blocking.
enum class ReadFault { unreadable, too_large };
std::expected<std::string, ReadFault> read_small_file(const std::string& path, std::uint64_t limit) {
  auto file = gax_base::open_regular_file(path);
  if (!file || !*file) return std::unexpected(ReadFault::unreadable);
  auto too_large = [&] {
    auto size = (*file)->size();
    return size && *size > limit;
  };
  if (too_large()) return std::unexpected(ReadFault::too_large);
  auto bytes = gax_base::read_regular_bytes(**file, path, gax_base::RegularFileRead{.max_bytes = limit});
  // A file that grew past the cap since it was opened is too large still.
  if (!bytes) return std::unexpected(too_large() ? ReadFault::too_large : ReadFault::unreadable);
  return std::move(*bytes);
}

Value inline_part(std::string_view mime, std::string_view data) {
  Object inner;
  inner["mimeType"] = text_value(mime);
  inner["data"] = text_value(data);
  Object part;
  part["inlineData"] = std::move(inner);
  return part;
}

Value file_part(std::string_view mime, std::string_view uri) {
  Object inner;
  inner["mimeType"] = text_value(mime);
  inner["fileUri"] = text_value(uri);
  Object part;
  part["fileData"] = std::move(inner);
  return part;
}

Value text_part(std::string_view text) {
  Object part;
  part["text"] = text_value(text);
  return part;
}

std::expected<Value, InferenceError> local_file_part(const std::string& path, std::optional<std::string_view> mime,
                                                     std::string_view mode) {
  if (!mime) return std::unexpected(InferenceError(error::ModeNotImplemented{mode, "google-gemini", kNotMedia}));
  auto bytes = read_small_file(path, kGoogleInlineFileLimit);
  if (!bytes) {
    return std::unexpected(InferenceError(error::ModeNotImplemented{
        mode, "google-gemini", bytes.error() == ReadFault::too_large ? kTooLarge : kUnreadable}));
  }
  return inline_part(*mime, gax_base::base64_encode(*bytes));
}

Value content_entry(std::string_view role, Array parts) {
  Object o;
  o["role"] = text_value(role);
  o["parts"] = std::move(parts);
  return o;
}

std::optional<std::string> merged_system(std::span<const Message> messages, const std::optional<std::string>& system) {
  std::optional<std::string> out = system;
  for (const auto& m : messages) {
    if (const auto* s = std::get_if<message::System>(&m)) {
      if (out && !out->empty())
        *out += "\n\n" + s->content;
      else
        out = s->content;
    }
  }
  return out;
}

}  // namespace

std::string google_url(std::string_view base, std::string_view model) {
  base = gax_base::trim_trailing_slashes(base);
  // The catalogue's Gemini rows name the versioned base ("…/v1beta"); the version is not added twice.
  if (base.ends_with("/v1beta")) base.remove_suffix(7);
  return std::string(base) + "/v1beta/models/" + percent_encode_segment(model) + ":generateContent";
}

std::string vertex_url(std::string_view base, std::string_view model) {
  base = gax_base::trim_trailing_slashes(base);
  return std::string(base) + "/publishers/google/models/" + percent_encode_segment(model) + ":generateContent";
}

std::expected<Value, InferenceError> google_part_from_block(const ContentBlock& block) {
  return std::visit(
      [](const auto& b) -> std::expected<Value, InferenceError> {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, content::Text>) {
          return text_part(b.text);
        } else if constexpr (std::is_same_v<B, content::ImageBase64> || std::is_same_v<B, content::VideoBase64> ||
                             std::is_same_v<B, content::AudioBase64>) {
          return inline_part(b.media_type, b.data);
        } else if constexpr (std::is_same_v<B, content::ImageUrl>) {
          return file_part(image_type_of_url(b.url), b.url);
        } else if constexpr (std::is_same_v<B, content::VideoUrl>) {
          return file_part("video/mp4", b.url);
        } else if constexpr (std::is_same_v<B, content::AudioUrl>) {
          return file_part("audio/wav", b.url);
        } else if constexpr (std::is_same_v<B, content::VideoPath>) {
          // The provider cannot open a path on the caller's disk: the bytes go inline.
          return local_file_part(b.path, video_type_of(b.path), kVideoMode);
        } else {
          static_assert(std::is_same_v<B, content::AudioPath>);
          return local_file_part(b.path, audio_type_of(b.path), kAudioMode);
        }
      },
      block);
}

namespace {

// The contents and system text. A local media file that cannot go inline fails the build when
// `strict`; otherwise its part becomes a text naming the refusal (never the path).
std::expected<BuiltMessages, InferenceError> build_contents(std::span<const Message> messages, std::string_view prompt,
                                                            const std::optional<std::string>& system,
                                                            std::optional<std::span<const ContentBlock>> images,
                                                            bool strict) {
  std::optional<InferenceError> refusal;
  auto part_of = [&](const ContentBlock& b) -> std::optional<Value> {
    auto part = google_part_from_block(b);
    if (part) return std::move(*part);
    if (strict) {
      refusal = std::move(part.error());
      return std::nullopt;
    }
    return text_part("[media omitted: " + part.error().message() + "]");
  };
  BuiltMessages out;
  out.system = merged_system(messages, system);
  if (messages.empty()) {
    Array parts;
    parts.push_back(text_part(prompt));
    if (images) {
      for (const auto& b : *images) {
        auto part = part_of(b);
        if (!part) return std::unexpected(std::move(*refusal));
        parts.push_back(std::move(*part));
      }
    }
    out.messages.push_back(content_entry("user", std::move(parts)));
    return out;
  }
  // The provider matches a function's response to its call by the function's name, so a tool
  // result names the function of the call it answers (found by the call's id); a result whose id
  // names no earlier call (Gemini's own calls carry no id) keeps the id as the name.
  std::map<std::string, std::string, std::less<>> call_names;
  for (const auto& m : messages) {
    if (const auto* u = std::get_if<message::User>(&m)) {
      Array parts;
      parts.push_back(text_part(u->content));
      out.messages.push_back(content_entry("user", std::move(parts)));
    } else if (const auto* mm = std::get_if<message::UserMultimodal>(&m)) {
      Array parts;
      for (const auto& b : mm->content) {
        auto part = part_of(b);
        if (!part) return std::unexpected(std::move(*refusal));
        parts.push_back(std::move(*part));
      }
      out.messages.push_back(content_entry("user", std::move(parts)));
    } else if (const auto* a = std::get_if<message::Assistant>(&m)) {
      Array parts;
      if (!a->content.empty()) parts.push_back(text_part(a->content));
      for (const auto& call : a->tool_calls) {
        if (call.id) call_names.insert_or_assign(*call.id, call.name);
        Object args;
        for (const auto& [k, v] : call.arguments) args[k] = v;
        Object fc;
        fc["name"] = text_value(call.name);
        fc["args"] = std::move(args);
        Object part;
        part["functionCall"] = std::move(fc);
        parts.push_back(std::move(part));
      }
      out.messages.push_back(content_entry("model", std::move(parts)));
    } else if (const auto* t = std::get_if<message::ToolResult>(&m)) {
      Object response;
      response["content"] = text_value(t->provenance == Provenance::external ? fence_external(t->content) : t->content);
      Object fr;
      const auto named = call_names.find(t->tool_use_id);
      fr["name"] = text_value(named != call_names.end() ? named->second : t->tool_use_id);
      fr["response"] = std::move(response);
      Object part;
      part["functionResponse"] = std::move(fr);
      Array parts;
      parts.push_back(std::move(part));
      out.messages.push_back(content_entry("tool", std::move(parts)));
    }
  }
  return out;
}

// The refusal of one local media block, from the file's kind and size alone (nothing is read).
std::optional<InferenceError> local_file_refusal(const std::string& path, std::optional<std::string_view> mime,
                                                 std::string_view mode) {
  if (!mime) return InferenceError(error::ModeNotImplemented{mode, "google-gemini", kNotMedia});
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return InferenceError(error::ModeNotImplemented{mode, "google-gemini", kUnreadable});
  if (static_cast<std::uint64_t>(st.st_size) > kGoogleInlineFileLimit)
    return InferenceError(error::ModeNotImplemented{mode, "google-gemini", kTooLarge});
  return std::nullopt;
}

std::optional<InferenceError> block_refusal(const ContentBlock& b) {
  if (const auto* v = std::get_if<content::VideoPath>(&b))
    return local_file_refusal(v->path, video_type_of(v->path), kVideoMode);
  if (const auto* a = std::get_if<content::AudioPath>(&b))
    return local_file_refusal(a->path, audio_type_of(a->path), kAudioMode);
  return std::nullopt;
}

}  // namespace

std::expected<BuiltMessages, InferenceError> google_build_messages(
    std::span<const Message> messages, std::string_view prompt, const std::optional<std::string>& system,
    std::optional<std::span<const ContentBlock>> images) {
  return build_contents(messages, prompt, system, images, true);
}

std::optional<InferenceError> google_local_media_gate(std::span<const Message> messages,
                                                      std::optional<std::span<const ContentBlock>> images) {
  if (images)
    for (const auto& b : *images)
      if (auto refused = block_refusal(b)) return refused;
  for (const auto& m : messages)
    if (const auto* mm = std::get_if<message::UserMultimodal>(&m))
      for (const auto& b : mm->content)
        if (auto refused = block_refusal(b)) return refused;
  return std::nullopt;
}

std::vector<Header> GoogleHandler::auth_headers(std::string_view api_key, const gax_home::Env&) const {
  return {{"Content-Type", "application/json"}, {"x-goog-api-key", std::string(api_key)}};
}

std::vector<Header> VertexHandler::auth_headers(std::string_view credential, const gax_home::Env&) const {
  return {{"Authorization", "Bearer " + std::string(credential)}, {"Content-Type", "application/json"}};
}

BuiltMessages GoogleHandler::build_messages(std::span<const Message> messages, std::string_view prompt,
                                            const std::optional<std::string>& system,
                                            std::optional<std::span<const ContentBlock>> images) const {
  // The engine refuses unsendable local files first (google_local_media_gate); a file that changed
  // since is named as omitted in its place rather than failing a call that cannot fail.
  return *build_contents(messages, prompt, system, images, false);
}

std::vector<Value> GoogleHandler::build_tools(std::span<const Value> tools) const {
  std::vector<Value> out;
  out.reserve(tools.size());
  for (const auto& d : tools) {
    const Value* f = detail::member(d, "function");
    if (f == nullptr) f = &d;
    const Value* name = detail::member(f, "name");
    if (name == nullptr) continue;
    Object decl;
    decl["name"] = *name;
    decl["description"] = text_value(detail::string_view_at(detail::member(f, "description")).value_or(""));
    if (const Value* params = detail::member(f, "parameters")) {
      decl["parameters"] = *params;
    } else {
      Object schema;
      schema["type"] = "object";
      decl["parameters"] = std::move(schema);
    }
    out.emplace_back(std::move(decl));
  }
  return out;
}

Value GoogleHandler::build_request_body(ApiRequest r) const {
  Object body;
  body["contents"] = Array(std::make_move_iterator(r.messages.begin()), std::make_move_iterator(r.messages.end()));
  if (r.system) {
    Array parts;
    parts.push_back(text_part(*r.system));
    Object si;
    si["parts"] = std::move(parts);
    body["systemInstruction"] = std::move(si);
  }
  Object config;
  config["maxOutputTokens"] = r.max_tokens;
  if (!std::isnan(r.temperature) && r.temperature >= 0.0) config["temperature"] = r.temperature;
  if (r.response_format) {
    config["responseMimeType"] = "application/json";
    if (const auto* schema = std::get_if<response_format::JsonSchema>(&*r.response_format))
      config["responseSchema"] = schema->schema;
  }
  body["generationConfig"] = std::move(config);
  if (r.tools) {
    Object decls;
    decls["functionDeclarations"] =
        Array(std::make_move_iterator(r.tools->begin()), std::make_move_iterator(r.tools->end()));
    Array tools;
    tools.push_back(std::move(decls));
    body["tools"] = std::move(tools);
    Object calling;
    if (!r.tool_choice || *r.tool_choice == "auto") {
      calling["mode"] = "AUTO";
    } else if (*r.tool_choice == "none") {
      calling["mode"] = "NONE";
    } else if (*r.tool_choice == "required" || *r.tool_choice == "any") {
      calling["mode"] = "ANY";
    } else {
      calling["mode"] = "ANY";
      Array allowed;
      allowed.push_back(text_value(*r.tool_choice));
      calling["allowedFunctionNames"] = std::move(allowed);
    }
    Object tool_config;
    tool_config["functionCallingConfig"] = std::move(calling);
    body["toolConfig"] = std::move(tool_config);
  }
  return body;
}

std::expected<ApiResponse, InferenceError> GoogleHandler::parse_response(std::string_view text) const {
  auto parsed = gax_json::parse_peer(text);
  auto fail = [](std::string t) { return std::unexpected(InferenceError(error::InferenceFailed{std::move(t)})); };
  if (!parsed) return fail("parse response: " + parsed.error().message());
  const Value& body = *parsed;
  ApiResponse out;
  const Value* candidate = detail::first_element(detail::member(body, "candidates"));
  std::vector<std::string_view> texts;
  if (const Value* parts = detail::at_path(candidate, {"content", "parts"}); parts != nullptr && parts->is_array()) {
    for (const Value& part : parts->as_array()) {
      if (auto t = detail::string_view_at(detail::member(part, "text"))) texts.push_back(*t);
      const Value* fc = detail::member(part, "functionCall");
      if (fc == nullptr) fc = detail::member(part, "function_call");
      if (fc == nullptr) continue;
      const std::string_view name = detail::string_view_at(detail::member(fc, "name")).value_or("");
      if (name.empty()) continue;
      const Value* args = detail::member(fc, "args");
      if (args == nullptr) args = detail::member(fc, "arguments");
      ToolCall call;
      call.name = std::string(name);
      if (args != nullptr && args->is_object())
        for (const auto& kv : args->as_object()) call.arguments.emplace(std::string(kv.key()), kv.value());
      out.tool_calls.push_back(std::move(call));
    }
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.text += '\n';
    out.text += texts[i];
  }
  if (const Value* usage = detail::member(body, "usageMetadata")) {
    ApiUsage u;
    u.input_tokens = detail::whole_at(detail::member(usage, "promptTokenCount")).value_or(0);
    u.output_tokens = detail::whole_at(detail::member(usage, "candidatesTokenCount")).value_or(0);
    u.total_tokens = detail::whole_at(detail::member(usage, "totalTokenCount")).value_or(0);
    out.usage = u;
  }
  if (auto reason = detail::string_view_at(detail::member(candidate, "finishReason")))
    out.finish_reason = std::string(*reason);
  if (out.text.empty() && out.tool_calls.empty()) {
    if (auto block = detail::string_view_at(detail::at_path(body, {"promptFeedback", "blockReason"})))
      return fail("Google blocked the request (blockReason: " + std::string(*block) + ")");
    if (out.finish_reason && *out.finish_reason != "STOP" && *out.finish_reason != "MAX_TOKENS")
      return fail("Google returned no content (finishReason: " + *out.finish_reason + ")");
  }
  return out;
}

std::vector<stream::StreamEvent> parse_google_sse_line(std::string_view data) {
  std::uint64_t next_call = 0;
  return parse_google_sse_line(data, next_call);
}

std::vector<stream::StreamEvent> parse_google_sse_line(std::string_view data, std::uint64_t& next_call) {
  std::vector<stream::StreamEvent> out;
  // Model output may hold a lone surrogate escape: read mended, never dropped.
  auto parsed = gax_json::parse_peer(data);
  if (!parsed) return out;
  const Value& v = *parsed;
  // A stream that fails partway sends the service's error object as a data line.
  if (const Value* e = detail::member(v.is_array() ? detail::first_element(&v) : &v, "error"); e && !e->is_null()) {
    out.push_back(stream::service_error_event(data, gax_http::ErrorShape::google));
    return out;
  }
  const Value* candidate = detail::first_element(detail::member(v, "candidates"));
  if (const Value* parts = detail::at_path(candidate, {"content", "parts"}); parts != nullptr && parts->is_array()) {
    const auto& list = parts->as_array();
    for (const Value& part : list) {
      if (auto t = detail::string_view_at(detail::member(part, "text")); t && !t->empty())
        out.emplace_back(stream::TextDelta{std::string(*t)});
      const Value* fc = detail::member(part, "functionCall");
      if (fc == nullptr || !fc->is_object()) continue;
      const auto name = detail::string_view_at(detail::member(fc, "name"));
      if (!name || name->empty()) continue;
      const std::uint64_t index = next_call++;
      stream::ToolCallStart start;
      start.index = index;
      start.name = std::string(*name);
      out.emplace_back(std::move(start));
      const Value* args = detail::member(fc, "args");
      out.emplace_back(stream::ToolCallArgumentsDelta{index, args ? gax_json::write(*args) : std::string("{}")});
    }
  }
  if (const Value* usage = detail::member(v, "usageMetadata")) {
    stream::Usage u;
    u.input_tokens = detail::whole_at(detail::member(usage, "promptTokenCount")).value_or(0);
    u.output_tokens = detail::whole_at(detail::member(usage, "candidatesTokenCount")).value_or(0);
    out.emplace_back(u);
  }
  if (auto reason = detail::string_view_at(detail::member(candidate, "finishReason")))
    out.emplace_back(stream::FinishReason{std::string(*reason)});
  return out;
}

std::vector<stream::StreamEvent> GoogleHandler::parse_stream_event(std::string_view, std::string_view data) const {
  return parse_google_sse_line(data);
}

ProtocolHandler::StreamReader GoogleHandler::stream_reader() const {
  return [next_call = std::uint64_t{0}](std::string_view, std::string_view data) mutable {
    return parse_google_sse_line(data, next_call);
  };
}

}  // namespace gax_inference::protocol

namespace gax_inference::protocol {
const ProtocolHandler& google_handler() {
  static const GoogleHandler& h = *new GoogleHandler();
  return h;
}
const ProtocolHandler& vertex_handler() {
  static const VertexHandler& h = *new VertexHandler();
  return h;
}
}  // namespace gax_inference::protocol
