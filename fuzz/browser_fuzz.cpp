// The browser's readers of outside text: browse scripts (and the session bundles they expand),
// DevTools replies (accessibility trees, box models, navigation history, screenshot data), PNG
// headers, key names, role texts and element names. Nothing may crash; a decoded image must encode
// back to the text it came from; every element id of a converted tree is unique; a session bundle
// that cannot be read is never quoted in the error; a layout snapshot's boxes are never negative
// in size.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "gax_browser/keymap.hpp"
#include "gax_browser/perception/pipeline.hpp"
#include "gax_browser/perception/ui_map.hpp"
#include "gax_browser/protocol.hpp"
#include "gax_browser/script.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned mode = data[0] % 5;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (mode) {
    case 0: {
      auto script = gax_browser::script::parse_script(text);
      if (!script) break;
      auto reader = [&](const std::optional<std::string>&,
                        const std::string&) -> std::expected<std::string, std::string> { return std::string(text); };
      auto ops = gax_browser::script::expand_session_ref(script->session_ref, std::move(script->operations), reader);
      // The stored value (this text) is a secret.
      if (!ops && ops.error().find(text) != std::string::npos) std::abort();
      if (ops)
        for (const auto& op : *ops)
          if (auto* w = std::get_if<gax_browser::script::op::Wait>(&op))
            (void)gax_browser::script::parse_wait_condition(w->condition);
      break;
    }
    case 1: {
      boost::system::error_code ec;
      boost::json::value v = boost::json::parse(text, ec);
      if (ec) break;
      auto nodes = gax_browser::nodes_from_ax_tree(v);
      std::vector<gax_browser::A11yNode> plain;
      for (auto& n : nodes) plain.push_back(n.node);
      auto elements = gax_browser::perception::AxConverter{}.convert(plain);
      std::set<std::string> ids;
      for (const auto& e : elements)
        if (!ids.insert(e.id).second) std::abort();
      auto map =
          gax_browser::perception::UiMap::make("u", elements, gax_browser::perception::extract_ax_text_blocks(plain),
                                               gax_browser::perception::SignalDetector{}.detect(plain), {}, {});
      (void)map.format_summary();
      (void)gax_browser::nav_state_from_history(v);
      auto quad = gax_browser::content_quad(v);
      (void)gax_browser::bounds_from_quad(quad);
      for (const auto& [id, b] : gax_browser::boxes_from_snapshot(v))
        if (b.width < 0 || b.height < 0) std::abort();
      break;
    }
    case 2: {
      auto bytes = gax_browser::decode_base64(text);
      (void)gax_browser::perception::png_size(text);
      if (bytes) {
        static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string back;
        for (std::size_t i = 0; i < bytes->size(); i += 3) {
          std::uint32_t n = std::uint32_t(std::uint8_t((*bytes)[i])) << 16;
          if (i + 1 < bytes->size()) n |= std::uint32_t(std::uint8_t((*bytes)[i + 1])) << 8;
          if (i + 2 < bytes->size()) n |= std::uint8_t((*bytes)[i + 2]);
          back += kAlphabet[(n >> 18) & 63];
          back += kAlphabet[(n >> 12) & 63];
          back += i + 1 < bytes->size() ? kAlphabet[(n >> 6) & 63] : '=';
          back += i + 2 < bytes->size() ? kAlphabet[n & 63] : '=';
        }
        // Encoded again, the bytes take exactly as many characters as the text they came from.
        if (back.size() != text.size()) std::abort();
      }
      break;
    }
    case 3: {
      (void)gax_browser::keymap::describe_key(text, false);
      (void)gax_browser::perception::UiRole::from_ax_role(text).to_hash_string();
      (void)gax_browser::perception::classify_icon(std::string(text));
      break;
    }
    case 4: {
      (void)gax_browser::is_profile_in_use(text);
      std::size_t half = text.size() / 2;
      (void)gax_browser::current_origin_matches(text.substr(0, half), text.substr(half));
      break;
    }
  }
  return 0;
}
