// The YAML writer round trip: a record filled from the input, written and
// read back, is the same record.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config.hpp"
#include "config/reader.hpp"

namespace {

using qor::config::Config;

// At most 64 bytes per string, so one field does not use up the whole input. NUL, quotes and line
// breaks can all turn up, which puts the writer's quoting to the test.
void fill(FuzzedDataProvider& in, std::string& s) { s = in.ConsumeRandomLengthString(64); }
void fill(FuzzedDataProvider& in, int64_t& v) { v = in.ConsumeIntegral<int64_t>(); }

}  // namespace

// The fills consume the input in order, so adding or moving one changes which bytes reach the
// later fields and what a saved input stands for.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Config c;
  fill(in, c.Version);
  fill(in, c.Crypt.Key);
  fill(in, c.Platform.ImageTag);
  fill(in, c.Platform.VulnDBAPIURL);
  fill(in, c.Tenant.Slug);
  fill(in, c.Tenant.AdminUser);
  fill(in, c.Tenant.AdminPassword);
  fill(in, c.Manager.BalancerURL);
  fill(in, c.Manager.NodeURL);
  fill(in, c.Manager.Threads);
  fill(in, c.Manager.HTTPPort);
  fill(in, c.Manager.HTTPSPort);
  fill(in, c.Worker.ConsoleURL);
  fill(in, c.Worker.ConsoleUUIDServer);
  fill(in, c.Worker.WorkThreads);
  fill(in, c.Worker.SelfThreads);
  fill(in, c.AlertReport.Threads);
  // The catalogue holds a pointer to member for its services, so one loop covers them and a
  // service added there is tested without a change here.
  for (const auto& e : qor::config::kServiceCatalogue) {
    auto& s = c.Services.*e.field;
    fill(in, s.Mode);
    fill(in, s.Host);
    fill(in, s.Port);
    fill(in, s.Name);
    fill(in, s.User);
    fill(in, s.Password);
    fill(in, s.AccessKey);
    fill(in, s.SecretKey);
    fill(in, s.Bucket);
    fill(in, s.Region);
    fill(in, s.Endpoint);
  }
  auto text = qor::config::Marshal(c);
  if (!text) return 0;  // a value the file cannot hold is refused, not mangled
  auto back = qor::config::ParseYAML(*text);
  if (!back) {
    std::fprintf(stderr, "written text does not read back: %s\n%s\n", back.error().message().c_str(), text->c_str());
    std::abort();
  }
  // Compares whole records: a field that the writer drops or the reader alters aborts the run,
  // even though both calls succeeded.
  if (!(*back == c)) {
    std::fprintf(stderr, "read back a different record from:\n%s\n", text->c_str());
    std::abort();
  }
  return 0;
}
