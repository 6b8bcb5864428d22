// The Graph client's mail folder walk of 64 pages against a loopback server
// (gax_testing's, canned replies, keep-alive): one top-level page of 63
// folders, each with one child page of 200 folders.
//
//   bench_personal_mail_walk            the walk through gax_personal (Google Benchmark)
//   bench_personal_mail_walk --serve    only the server: prints its port, serves until stdin ends
//                                        (bench/personal_mail_walk.py compares the Python module
//                                        with urllib against it)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "gax_base/clock.hpp"
#include "gax_home/env.hpp"
#include "gax_http/client.hpp"
#include "gax_json/value.hpp"
#include "gax_personal/graph_client.hpp"
#include "gax_personal/mail.hpp"
#include "gax_services/services.hpp"
#include "gax_services/system.hpp"
#include "gax_testing/loopback_http.hpp"

namespace {

constexpr int kChildren = 63;
constexpr int kPerChildPage = 200;

boost::json::object folder(int i, const std::string& parent, int children) {
  return {{"id", parent + "-" + std::to_string(i) + "-" + std::string(40, 'A')},
          {"displayName", "Folder " + parent + " " + std::to_string(i)},
          {"parentFolderId", parent},
          {"childFolderCount", children},
          {"unreadItemCount", i % 7},
          {"totalItemCount", i * 3},
          {"isHidden", false}};
}

// Replies by request target.
std::shared_ptr<const std::map<std::string, std::string>> pages() {
  auto out = std::make_shared<std::map<std::string, std::string>>();
  boost::json::array top;
  for (int i = 0; i < kChildren; ++i) top.push_back(folder(i, "top", 1));
  (*out)["/v1.0/me/mailFolders?$top=200"] = gax_json::write(boost::json::object{{"value", top}});
  for (const auto& f : top) {
    std::string id(f.as_object().at("id").as_string());
    boost::json::array kids;
    for (int i = 0; i < kPerChildPage; ++i) kids.push_back(folder(i, id.substr(0, 12), 0));
    (*out)["/v1.0/me/mailFolders/" + id + "/childFolders?$top=200"] =
        gax_json::write(boost::json::object{{"value", kids}});
  }
  return out;
}

std::unique_ptr<gax_testing::LoopbackHttpServer> server() {
  auto replies = pages();
  return std::make_unique<gax_testing::LoopbackHttpServer>([replies](const gax_testing::HttpRequest& r) {
    auto it = replies->find(r.target);
    if (it == replies->end()) return gax_testing::HttpReply::text(404, "{}");
    return gax_testing::HttpReply::text(200, it->second, "application/json");
  });
}

void BM_FolderWalk(benchmark::State& state) {
  auto srv = server();
  auto services = gax_services::system_services();
  auto env = std::make_shared<gax_home::MapEnv>(std::map<std::string, std::string>{
      {"GAX_MSGRAPH_TOKEN", "bench-token"}, {"GAX_MSGRAPH_ENDPOINT", srv->url("/v1.0")}});
  std::size_t folders = 0;
  for (auto _ : state) {
    gax_personal::msgraph::GraphClient g({env, services.clock, services.http, nullptr, {}, {}});
    auto tree = gax_personal::msgraph::folder_tree(g);
    if (!tree) {
      state.SkipWithError(tree.error().display().c_str());
      break;
    }
    folders = tree->size();
  }
  state.counters["folders"] = static_cast<double>(folders);
  state.counters["connections_per_walk"] =
      static_cast<double>(srv->connections()) / static_cast<double>(state.iterations() ? state.iterations() : 1);
}
BENCHMARK(BM_FolderWalk)->Name("MailFolderWalk_64Pages")->Unit(benchmark::kMillisecond)->UseRealTime();

// The same 64 requests through gax_http alone (no JSON), on one client: the transport's share.
void BM_RawFetch(benchmark::State& state) {
  auto srv = server();
  auto replies = pages();
  auto client = gax_http::make_client().value();
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const auto& [target, body] : *replies) {
      gax_http::Request rq;
      rq.url = srv->url(target);
      auto r = client->perform(rq);
      if (!r) {
        state.SkipWithError(r.error().message.c_str());
        return;
      }
      bytes += r->body.size();
    }
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RawFetch)->Name("RawFetch_64Pages")->Unit(benchmark::kMillisecond)->UseRealTime();

// Reading the 64 pages alone (JSON parse and folder records), without the transport.
void BM_ReadPages(benchmark::State& state) {
  auto replies = pages();
  std::size_t folders = 0;
  for (auto _ : state) {
    folders = 0;
    for (const auto& [target, body] : *replies) {
      boost::system::error_code ec;
      auto v = boost::json::parse(body, ec);
      folders += gax_personal::msgraph::parse_folder_page(v, nullptr).size();
    }
  }
  state.counters["folders"] = static_cast<double>(folders);
}
BENCHMARK(BM_ReadPages)->Name("ReadPages_64Pages")->Unit(benchmark::kMillisecond)->UseRealTime();

int serve() {
  auto srv = server();
  std::printf("%d\n", srv->port());
  std::fflush(stdout);
  char buf[256];
  while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--serve") == 0) return serve();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
