// The key table drives reading, writing, config set and the help: each key
// goes through all of them here at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
#include "config/config.hpp"
#include "config/reader.hpp"

namespace qor::config {
namespace {

// Keys added after every-key.yml was first written. They take numbers after
// all the others, so that every older line of the file stays byte for byte.
const std::vector<std::string> kLaterKeys = {"platform.orchestrator", "worker.replicas"};

// A record with a distinct value in every key: a key read into or written
// from another key's member shows as a difference.
Config everyKeySet() {
  Config c;
  int n = 0;
  const int older = static_cast<int>(Keys().size() - kLaterKeys.size());
  for (const auto& k : Keys()) {
    const auto later = std::find(kLaterKeys.begin(), kLaterKeys.end(), k.name);
    const int number = later == kLaterKeys.end() ? ++n : older + 1 + static_cast<int>(later - kLaterKeys.begin());
    if (k.kind == KeyKind::Integer) {
      k.Number(c) = 1000 + number;
    } else {
      k.Text(c) = fmt::format("v{}-{}", number, k.name);
    }
  }
  return c;
}

std::string golden(const std::string& name) {
  auto t = base::ReadFile(std::string(QOR_TEST_DATA) + "/" + name);
  EXPECT_TRUE(t.has_value()) << name;
  return t.value_or("");
}

// every-key.yml was written by the writer as it was before the table: the
// layout and order of a file with every key set stay byte for byte.
TEST(KeyTable, EveryKeyIsWrittenInTheFileLayoutAndReadBack) {
  const Config c = everyKeySet();
  auto text = Marshal(c);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, golden("every-key.yml"));
  auto back = ParseYAML(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, c);
}

TEST(KeyTable, NamesAreUniqueAndFoundAsWritten) {
  std::set<std::string> seen;
  for (const auto& k : Keys()) {
    EXPECT_TRUE(seen.insert(k.name).second) << k.name;
    EXPECT_EQ(FindKey(k.name), &k);
    EXPECT_EQ(k.kind == KeyKind::Text, static_cast<bool>(k.text)) << k.name;
    EXPECT_EQ(k.kind == KeyKind::Integer, static_cast<bool>(k.number)) << k.name;
  }
  EXPECT_EQ(FindKey("manager"), nullptr);
  EXPECT_EQ(FindKey("manager.threads.x"), nullptr);
  EXPECT_EQ(GettableKeys().size(), Keys().size());
}

// Each mapping of the file is named by its record type when it holds
// something else.
TEST(KeyTable, ReaderNamesEachMappingByItsRecordType) {
  struct Case {
    const char* yaml;
    const char* type;
  } cases[] = {
      {"crypt: 1\n", "config.CryptConfig"},
      {"platform: 1\n", "config.PlatformConfig"},
      {"tenant: 1\n", "config.TenantConfig"},
      {"worker: 1\n", "config.WorkerConfig"},
      {"alert_report: 1\n", "config.AlertReportConfig"},
      {"services: 1\n", "config.ServicesConfig"},
      {"services:\n    alert_redis: 1\n", "config.InfraServiceConfig"},
  };
  for (const auto& c : cases) {
    auto r = ParseYAML(c.yaml);
    ASSERT_FALSE(r) << c.yaml;
    EXPECT_TRUE(r.error().message().ends_with(fmt::format("cannot unmarshal !!int `1` into {}", c.type)))
        << r.error().message();
  }
}

TEST(KeyTable, HelpListsEverySettableKey) {
  EXPECT_EQ(SettableKeysHelp(),
            "  crypt.key\n"
            "  platform.image_tag, platform.registry, platform.vulndb_api_url, platform.orchestrator\n"
            "  tenant.slug, tenant.admin_user, tenant.admin_password\n"
            "  manager.balancer_url, manager.node_url, manager.threads, manager.http_port, manager.https_port\n"
            "  worker.console_url, worker.console_uuid_server, worker.work_threads, worker.self_threads, "
            "worker.replicas\n"
            "  alert_report.threads\n"
            "  services.<servico>.<campo>\n"
            "    servico: manager_db, manager_redis, manager_minio, worker_db, worker_redis, alert_redis\n"
            "    campo: mode, host, port, name, user, password, access_key, secret_key, bucket, region, endpoint\n");
}

// config set checks a value by its key before storing it, and before the
// control-character rule: the key's own message says best what is wrong.
TEST(KeyTable, SetChecksAValueByItsKeyFirst) {
  Config c = NewDefault();
  auto st = SetField(c, "platform.image_tag", "latest\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "tag da imagem nao pode conter espacos ou quebras de linha");
  st = SetField(c, "platform.image_tag", "a/b");
  ASSERT_FALSE(st);
  EXPECT_EQ(c, NewDefault());
  ASSERT_TRUE(SetField(c, "platform.image_tag", "2.0.1-rc_1"));
  EXPECT_EQ(c.Platform.ImageTag, "2.0.1-rc_1");
}

}  // namespace
}  // namespace qor::config
