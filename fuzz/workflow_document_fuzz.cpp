// Workflow documents, checkpoints, run results and dedup seen-sets are read
// from outside text. Whatever the bytes, the readers end; what they accept
// writes back to text that reads again to the same document, and the static
// verifier runs over any document without failing. The owner of a resume
// claim or of pending dedup items, read from those files, writes back to the
// text it was read from.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gax_json/json.hpp"
#include "gax_workflow/dedup.hpp"
#include "gax_workflow/owner.hpp"
#include "gax_workflow/result.hpp"
#include "gax_workflow/types.hpp"
#include "gax_workflow/verify.hpp"

namespace {
template <class T>
void round_trip(std::string_view text) {
  auto r = gax_json::from_str<T>(text);
  if (!r) return;
  const std::string once = gax_json::to_string(*r);
  auto again = gax_json::from_str<T>(once);
  if (!again) std::abort();
  if (gax_json::to_value(*again) != gax_json::to_value(*r)) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto wf = gax_json::from_str<gax_workflow::Workflow>(text)) {
    auto report = gax_workflow::verify_workflow(*wf);
    bool any_error = false;
    for (const auto& i : report.issues) any_error |= i.severity == "error";
    if (report.valid == any_error) std::abort();
    (void)gax_workflow::semantic_issues(*wf);
  }
  round_trip<gax_workflow::Workflow>(text);
  round_trip<gax_workflow::PausedWorkflow>(text);
  round_trip<gax_workflow::StageOutput>(text);
  round_trip<gax_workflow::SeenSet>(text);
  if (auto owner = gax_workflow::detail::ProcessOwner::parse(text)) {
    auto again = gax_workflow::detail::ProcessOwner::parse(owner->text());
    if (!again || !(*again == *owner)) std::abort();
  }
  return 0;
}
