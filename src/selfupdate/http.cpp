/*
 * Performs one HTTP GET through libcurl and streams the body to a caller's BodyHandler. Begin
 * receives the status code before the first Write, and an error from either one aborts the
 * transfer. The result separates transport failures (flag true) from refusals by the handler (flag
 * false).
 */
#include "selfupdate/http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>

#include "base/strings.hpp"

namespace qor::selfupdate {

namespace {

// Runs libcurl's process-wide setup once, even when several threads make their first request
// together.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  CURL* curl = nullptr;
  BodyHandler* handler = nullptr;
  bool begun = false;
  std::optional<Error> handler_error;

  Status begin() {
    // Set before calling the handler, so Begin runs at most once per transfer even if it fails.
    begun = true;
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return handler->Begin(code);
  }
};

// Returning CURL_WRITEFUNC_ERROR makes curl stop with a generic write error, so the handler's own
// error is saved in the Transfer for Get to report.
size_t onBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * nmemb;
  if (!t->begun) {
    if (auto st = t->begin(); !st) {
      t->handler_error = st.error();
      return CURL_WRITEFUNC_ERROR;
    }
  }
  if (auto st = t->handler->Write(std::string_view(data, n)); !st) {
    t->handler_error = st.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

}  // namespace

std::expected<void, HttpFailure> HttpClient::Get(const std::string& url, BodyHandler& handler) const {
  globalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return std::unexpected(HttpFailure{Error("curl: falha ao iniciar"), true});
  CURL* c = curl.get();

  Transfer t;
  t.curl = c;
  t.handler = &handler;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Bounds the whole transfer, redirects included. To curl a value of 0 means no limit, so a
  // caller with no time left must not pass it on.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // The environment's proxy variables must not steer the update.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols.c_str());
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols.c_str());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
    // Clears the default certificate directory, so the given CA file is not supplemented by it.
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  CURLcode rc = curl_easy_perform(c);
  // Tested before rc, because a handler's refusal also surfaces there as a curl write error and
  // would pass for a transport failure.
  if (t.handler_error) return std::unexpected(HttpFailure{*t.handler_error, false});
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? std::string(base::TrimSpace(errbuf)) : curl_easy_strerror(rc);
    return std::unexpected(HttpFailure{Errorf("Get {}: {}", base::Quote(url), detail), true});
  }
  // A response without a body may never reach onBody; Begin still has to see its status, so an
  // empty 404 is not taken for success.
  if (!t.begun) {
    if (auto st = t.begin(); !st) return std::unexpected(HttpFailure{st.error(), false});
  }
  return {};
}

}  // namespace qor::selfupdate
