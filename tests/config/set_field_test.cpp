/*
 * Checks how a dotted key and a text value become a typed field of a Config, and how a pair that
 * cannot be taken is refused. One table drives SetField: a row starts from NewDefault, applies a
 * single key, and then either inspects the stored field or compares the refusal text and the
 * untouched record. Two further tests check that the list from SettableKeys agrees with what
 * SetField accepts, and where ParseInt64 stops. Tests that set a key build a fresh Config for it,
 * so no row depends on another.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "config/config.hpp"

namespace qor::config {
namespace {

// One row of the table. An empty err means the key must be accepted and stored is called; a
// non-empty err means it must be refused and stored is not called, which is why those rows pass
// nullptr for it.
struct SetCase {
  // Becomes the tail of the test's name, so it must be unique in the table and hold only letters,
  // digits or underscores, or GoogleTest rejects the suite.
  const char* name;
  // The rows build these from plain literals, which end at the first NUL byte. A value with a NUL
  // inside needs its length given, as in std::string("a\0b", 3).
  std::string key, value;
  // Receives the record after SetField has run. Calling an empty std::function throws, so a row
  // with an empty err must supply one.
  std::function<bool(const Config&)> stored;  // for accepted keys
  // Compared as a whole, not searched for, so a row must hold the complete message.
  std::string err;                            // for refused keys
};

class SetFieldTable : public ::testing::TestWithParam<SetCase> {};

// Runs once per row. SetField changes the record in place, so a refusal has two halves to check:
// the message, and that nothing was written before the refusal.
TEST_P(SetFieldTable, StoresOrRefuses) {
  const auto& p = GetParam();
  Config c = NewDefault();
  // The copy must be taken before SetField runs; it is what a refused row is compared with.
  const Config before = c;
  auto st = SetField(c, p.key, p.value);
  if (p.err.empty()) {
    // The text after << is evaluated only when the assertion fails, so error() is not asked of a
    // success.
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(p.stored(c));
  } else {
    // ASSERT rather than EXPECT: if the key was wrongly accepted there is no error to read on the
    // next line.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), p.err);
    EXPECT_EQ(c, before) << "a refused key must leave the record unchanged";
  }
}

// The rows fix the parsing rules by example. Keys are split at dots and empty parts dropped:
// ".manager.threads." gives manager and threads, while "..." gives no parts and is refused like
// the single part "threads". A part after manager.threads is ignored. Integers may carry a sign
// ("+7" stores 7), but " 5" and "0x10" are refused. Ports 70000 and -5 are stored, because the
// range is checked by Validate and not here.
INSTANTIATE_TEST_SUITE_P(
    Keys, SetFieldTable,
    ::testing::Values(
        SetCase{"CryptKey", "crypt.key", "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
                [](const Config& c) {
                  // The key is kept as the 64 characters that were typed, not decoded to 32 bytes.
                  // The next row shows that SetField does check this form.
                  return c.Crypt.Key == "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
                },
                ""},
        SetCase{"CryptKeyNotOfTheGeneratedForm", "crypt.key", "abc", nullptr,
                "a chave deve ter exatamente 64 caracteres hexadecimais minusculos (0-9, a-f), como a que o qorctl "
                "gera (ex: openssl rand -hex 32 | qorctl config set crypt.key -)"},
        SetCase{"ImageTag", "platform.image_tag", "1.2.3",
                [](const Config& c) { return c.Platform.ImageTag == "1.2.3"; }, ""},
        SetCase{"Registry", "platform.registry", "mirror.example.com:5000/qor",
                [](const Config& c) { return c.Platform.Registry == "mirror.example.com:5000/qor"; }, ""},
        SetCase{"RegistryEmptyIsTheDefault", "platform.registry", "",
                [](const Config& c) { return ImageRegistry(c) == kDefaultImageRegistry; }, ""},
        SetCase{"RegistryWithScheme", "platform.registry", "https://mirror.example.com", nullptr,
                "registry invalido: 'https://mirror.example.com': host invalido: use um nome DNS ou um endereco IP, "
                "sem esquema (https://) nem usuario"},
        SetCase{"VulnDB", "platform.vulndb_api_url", "https://v",
                [](const Config& c) { return c.Platform.VulnDBAPIURL == "https://v"; }, ""},
        SetCase{"BalancerEmpty", "manager.balancer_url", "",
                [](const Config& c) { return c.Manager.BalancerURL.empty(); }, ""},
        SetCase{"NodeURLKeepsBlanks", "manager.node_url", " x ",
                [](const Config& c) { return c.Manager.NodeURL == " x "; }, ""},
        SetCase{"Threads", "manager.threads", "20", [](const Config& c) { return c.Manager.Threads == 20; }, ""},
        SetCase{"HTTPPortNoRangeCheck", "manager.http_port", "70000",
                [](const Config& c) { return c.Manager.HTTPPort == 70000; }, ""},
        SetCase{"HTTPSPortSigned", "manager.https_port", "-5",
                [](const Config& c) { return c.Manager.HTTPSPort == -5; }, ""},
        SetCase{"ConsoleURL", "worker.console_url", "http://c",
                [](const Config& c) { return c.Worker.ConsoleURL == "http://c"; }, ""},
        SetCase{"UUID", "worker.console_uuid_server", "u-1",
                [](const Config& c) { return c.Worker.ConsoleUUIDServer == "u-1"; }, ""},
        SetCase{"WorkThreads", "worker.work_threads", "+7", [](const Config& c) { return c.Worker.WorkThreads == 7; },
                ""},
        SetCase{"SelfThreads", "worker.self_threads", "2", [](const Config& c) { return c.Worker.SelfThreads == 2; },
                ""},
        SetCase{"AlertThreads", "alert_report.threads", "9", [](const Config& c) { return c.AlertReport.Threads == 9; },
                ""},
        SetCase{"Swarm", "platform.orchestrator", "swarm",
                [](const Config& c) { return c.Platform.Orchestrator == kOrchestratorSwarm; }, ""},
        SetCase{"ComposeAgain", "platform.orchestrator", "compose",
                [](const Config& c) { return c.Platform.Orchestrator == kOrchestratorCompose; }, ""},
        SetCase{"UnknownOrchestrator", "platform.orchestrator", "k8s", nullptr,
                "orchestrator deve ser 'compose' ou 'swarm'"},
        SetCase{"CapitalOrchestrator", "platform.orchestrator", "Swarm", nullptr,
                "orchestrator deve ser 'compose' ou 'swarm'"},
        SetCase{"EmptyOrchestrator", "platform.orchestrator", "", nullptr,
                "orchestrator deve ser 'compose' ou 'swarm'"},
        SetCase{"Replicas", "worker.replicas", "3", [](const Config& c) { return c.Worker.Replicas == 3; }, ""},
        SetCase{"ZeroReplicas", "worker.replicas", "0", nullptr, "replicas deve ser >= 1"},
        SetCase{"NegativeReplicas", "worker.replicas", "-1", nullptr, "replicas deve ser >= 1"},
        SetCase{"WordForReplicas", "worker.replicas", "abc", nullptr,
                "valor deve ser numerico: \"abc\" nao e um numero inteiro"},
        SetCase{"ServiceMode", "services.manager_db.mode", "external",
                [](const Config& c) { return c.Services.ManagerDB.Mode == "external"; }, ""},
        SetCase{"ServicePort", "services.alert_redis.port", "6380",
                [](const Config& c) { return c.Services.AlertRedis.Port == 6380; }, ""},
        SetCase{"BucketOnDB", "services.manager_db.bucket", "b",
                [](const Config& c) { return c.Services.ManagerDB.Bucket == "b"; }, ""},
        SetCase{"WorkerRedisPassword", "services.worker_redis.password", "p",
                [](const Config& c) { return c.Services.WorkerRedis.Password == "p"; }, ""},
        SetCase{"MinioSecret", "services.manager_minio.secret_key", "s",
                [](const Config& c) { return c.Services.ManagerMinio.SecretKey == "s"; }, ""},
        SetCase{"Endpoint", "services.worker_db.endpoint", "e",
                [](const Config& c) { return c.Services.WorkerDB.Endpoint == "e"; }, ""},
        SetCase{"Region", "services.manager_redis.region", "r",
                [](const Config& c) { return c.Services.ManagerRedis.Region == "r"; }, ""},
        SetCase{"AccessKey", "services.manager_minio.access_key", "a",
                [](const Config& c) { return c.Services.ManagerMinio.AccessKey == "a"; }, ""},
        SetCase{"NameUserHost", "services.worker_db.user", "u",
                [](const Config& c) { return c.Services.WorkerDB.User == "u"; }, ""},
        SetCase{"DoubledDots", "manager..threads", "3", [](const Config& c) { return c.Manager.Threads == 3; }, ""},
        SetCase{"SurroundingDots", ".manager.threads.", "4", [](const Config& c) { return c.Manager.Threads == 4; },
                ""},
        SetCase{"ExtraPartsIgnored", "manager.threads.extra", "6",
                [](const Config& c) { return c.Manager.Threads == 6; }, ""},
        SetCase{"LineBreakRefused", "services.manager_db.password", "a\nB", nullptr,
                "o valor contem um caractere de controle (0x0a); quebras de linha, tabulacoes e outros caracteres de "
                "controle nao sao aceitos"},
        SetCase{"CarriageReturnRefused", "manager.node_url", "https://x\r", nullptr,
                "o valor contem um caractere de controle (0x0d); quebras de linha, tabulacoes e outros caracteres de "
                "controle nao sao aceitos"},
        SetCase{
            "Utf8Accepted", "services.manager_db.password", "s\xc3\xa9nha\xe2\x9c\x93\xf0\x9f\x94\x91",
            [](const Config& c) { return c.Services.ManagerDB.Password == "s\xc3\xa9nha\xe2\x9c\x93\xf0\x9f\x94\x91"; },
            ""},
        SetCase{"StrayByteRefused", "services.manager_db.password", "pa\xffss", nullptr,
                "o valor contem um byte que nao e UTF-8 (0xff); so texto UTF-8 valido e aceito"},
        SetCase{"Latin1Refused", "services.manager_db.user", "jo\xe3o", nullptr,
                "o valor contem um byte que nao e UTF-8 (0xe3); so texto UTF-8 valido e aceito"},
        SetCase{"CutShortRefused", "services.worker_db.user", "u\xc3", nullptr,
                "o valor contem um byte que nao e UTF-8 (0xc3); so texto UTF-8 valido e aceito"},
        SetCase{"OverlongRefused", "services.worker_db.name", "a\xc0\xaf-b", nullptr,
                "o valor contem um byte que nao e UTF-8 (0xc0); so texto UTF-8 valido e aceito"},
        SetCase{"SurrogateRefused", "services.worker_db.name", "\xed\xa0\x80", nullptr,
                "o valor contem um byte que nao e UTF-8 (0xed); so texto UTF-8 valido e aceito"},
        SetCase{"OnePart", "threads", "1", nullptr, "chave invalida: use notacao de ponto (ex: manager.threads)"},
        SetCase{"OnlyDots", "...", "1", nullptr, "chave invalida: use notacao de ponto (ex: manager.threads)"},
        SetCase{"Tenant", "tenant.slug", "acme", [](const Config& c) { return c.Tenant.Slug == "acme"; }, ""},
        SetCase{"Version", "version.x", "2", nullptr, "secao desconhecida: version"},
        SetCase{"CaseSensitiveSection", "Manager.threads", "2", nullptr, "secao desconhecida: Manager"},
        SetCase{"ServiceWithoutField", "services.manager_db", "x", nullptr, "use services.<servico>.<campo>"},
        SetCase{"UnknownService", "services.cache.host", "x", nullptr, "servico desconhecido: cache"},
        SetCase{"CapitalMode", "services.manager_db.mode", "EXTERNAL", nullptr, "mode deve ser 'local' ou 'external'"},
        SetCase{"UnknownServiceField", "services.manager_db.hostname", "x", nullptr,
                "campo desconhecido: services.manager_db.hostname"},
        SetCase{"UnknownCrypt", "crypt.salt", "x", nullptr, "campo desconhecido: crypt.salt"},
        SetCase{"UnknownPlatform", "platform.tag", "x", nullptr, "campo desconhecido: platform.tag"},
        SetCase{"UnknownManager", "manager.port", "x", nullptr, "campo desconhecido: manager.port"},
        SetCase{"UnknownWorker", "worker.threads", "x", nullptr, "campo desconhecido: worker.threads"},
        SetCase{"UnknownAlert", "alert_report.redis", "x", nullptr, "campo desconhecido: alert_report.redis"},
        SetCase{"WordForThreads", "manager.threads", "abc", nullptr, "\"abc\" nao e um numero inteiro"},
        SetCase{"EmptyNumber", "alert_report.threads", "", nullptr, "\"\" nao e um numero inteiro"},
        SetCase{"HexNumber", "worker.work_threads", "0x10", nullptr, "\"0x10\" nao e um numero inteiro"},
        SetCase{"SpacedNumber", "worker.self_threads", " 5", nullptr, "\" 5\" nao e um numero inteiro"},
        SetCase{"HugeNumber", "services.manager_db.port", "9223372036854775808", nullptr,
                "\"9223372036854775808\" esta fora do intervalo de um numero inteiro"}),
    [](const auto& p) { return std::string(p.param.name); });

// The keys shell completion offers are the keys config set takes, and every
// section config set knows has some.
TEST(SettableKeys, EachIsAcceptedBySetField) {
  auto keys = SettableKeys();
  // A fixed 19 keys plus 11 for each catalogue entry; six entries, for instance, would make 19 +
  // 66 = 85. The loop below cannot notice a key that is missing from the list, so this count does.
  // Adding a settable key means changing the number here.
  EXPECT_EQ(keys.size(), 19u + 11u * std::size(kServiceCatalogue));
  // A value each key's own check takes.
  const std::map<std::string, std::string> special = {
      {"platform.registry", "localhost:5000"},
      {"platform.orchestrator", "swarm"},
      {"crypt.key", std::string(64, '7')},
  };
  for (const auto& key : keys) {
    // A fresh record for each key, so that a value stored by an earlier key cannot help a later
    // one through.
    Config cfg = NewDefault();
    // The leading dot limits the match to a last part that is exactly "mode".
    const bool mode = key.ends_with(".mode");
    const auto it = special.find(key);
    // Mode keys get "external", then the map is consulted, and the rest get "7", which serves as
    // text, as an integer and as a replica count of at least 1. It would not do for crypt.key,
    // which needs 64 hex digits, nor for the orchestrator, which takes two words only. A new key
    // with a stricter check needs its own entry in the map.
    EXPECT_TRUE(SetField(cfg, key, mode ? "external" : it != special.end() ? it->second : "7")) << key;
  }
  // The trailing dot makes the prefix a whole section name. One service stands for the services
  // section.
  for (const char* section :
       {"crypt.", "platform.", "manager.", "worker.", "alert_report.", "services.worker_redis."}) {
    // any_of is false when nothing matches, so a section without keys fails here and is named in
    // the output.
    EXPECT_TRUE(std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return k.starts_with(section); }))
        << section;
  }
}

// Takes the last values that fit in 64 signed bits, the first one that does not, and text that is
// only partly a number.
TEST(ParseInt64, Limits) {
  EXPECT_EQ(ParseInt64("9223372036854775807").value(), INT64_MAX);
  // The magnitude here is one more than INT64_MAX, so a parser that reads the digits as a positive
  // number and negates afterwards would overflow on it.
  EXPECT_EQ(ParseInt64("-9223372036854775808").value(), INT64_MIN);
  EXPECT_FALSE(ParseInt64("-9223372036854775809"));
  // A sign with no digits after it is not a number, although "+7" is.
  EXPECT_FALSE(ParseInt64("+"));
  // The whole text must be consumed; reading the 1 and stopping at the dot would be wrong.
  EXPECT_FALSE(ParseInt64("1.0"));
}

}  // namespace
}  // namespace qor::config
