/*
 * Tests the pin check with real handshakes against local servers that present certificates from a
 * test PKI. The libssl tests dial through a Config and look in the server's log for a marker line,
 * which shows whether data got through. The curl test goes through curl_pin_context instead and
 * also reads the thread's mismatch mark, which must be emptied first because earlier tests leave
 * it set.
 */
#include "quindrel/tls/tls.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/tls_pki.h"
#include "tests/support/eventually.h"

namespace quindrel::tls {
namespace {

using nq::testing::SServer;
using nq::testing::TestPki;

// One PKI serves the whole suite: it is built before the first test and freed after the last, so a
// test must not change the certificates the others use.
class PinnedTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new TestPki(); }
  static void TearDownTestSuite() { delete pki_; }
  static std::string pin_of(const std::string& name) { return certificate_pin(pki_->der(name)); }
  static TestPki* pki_;
};
TestPki* PinnedTls::pki_ = nullptr;

// Waits for the server's log to show the text (s_server writes what it receives).
bool log_shows(const SServer& s, const std::string& text) {
  return nq::testing::eventually([&] { return s.log().find(text) != std::string::npos; });
}

struct Outcome {
  bool connected = false;
  // Stays X509_V_OK when the TCP connection fails, so a server that was never reached cannot pass
  // for a refused certificate.
  long verify_result = X509_V_OK;
};

// One libssl connection on the pinned context; when the handshake holds it sends `line`.
Outcome dial(const Config& config, uint16_t port, const std::string& line, int max_version = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Outcome out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0) {
    SSL* ssl = SSL_new(config.ctx());
    // 0 leaves the context's own upper limit in place.
    if (max_version) SSL_set_max_proto_version(ssl, max_version);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "localhost");
    out.connected = SSL_connect(ssl) == 1;
    // Must be read before SSL_free, and is meaningful after a failed handshake too: it carries the
    // error the verifier set.
    out.verify_result = SSL_get_verify_result(ssl);
    if (out.connected) {
      size_t n = 0;
      SSL_write_ex(ssl, line.data(), line.size(), &n);
      SSL_shutdown(ssl);
    }
    // SSL_set_fd does not hand over the socket, so it is closed separately.
    SSL_free(ssl);
  }
  ::close(fd);
  // The error queue belongs to the thread; entries left by a refused handshake could be taken for
  // errors of the next call.
  ERR_clear_error();
  return out;
}

TEST_F(PinnedTls, ThePinIsTheSha256OfTheDerAsTheOpensslToolPrintsIt) {
  // The tool's fingerprint, colons removed and lower-cased, is an independent oracle.
  pki_->run({"sh", "-c",
             "openssl x509 -in '" + pki_->pem("server") +
                 "' -noout -fingerprint -sha256 | sed 's/.*=//; s/://g' | tr A-F a-f > '" +
                 (pki_->dir() / "server.sha256").string() + "'"});
  std::string want = nq::testing::read_text_file(pki_->dir() / "server.sha256");
  while (!want.empty() && want.back() == '\n') want.pop_back();
  EXPECT_EQ(certificate_pin(pki_->der("server")), want);
  // The hash of no bytes: an empty span yields a digest and does not throw.
  EXPECT_EQ(certificate_pin({}),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(PinnedTls, OnlyThePinDecidesAndAMismatchSendsNothing) {
  std::string upper = pin_of("server");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    std::string cert;  // what the server presents
    std::string pin;
    bool connects;
  };
  // The accepted cases each have something ordinary verification would object to, or only differ
  // in the pin's letter case. The refused ones show that a good certificate does not help without
  // its exact pin, and that an empty pin does not mean "accept anything".
  const Case cases[] = {
      {"its own pin", "server", pin_of("server"), true},
      {"the pin in capitals", "server", upper, true},
      {"expired, pinned", "expired", pin_of("expired"), true},
      {"issued for another name, pinned", "other", pin_of("other"), true},
      {"from an unknown authority, pinned", "untrusted", pin_of("untrusted"), true},
      {"a trusted-looking certificate, other pin", "server", pin_of("other"), false},
      {"a pin one digit short", "server", pin_of("server").substr(1), false},
      {"no pin", "server", "", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SServer server(*pki_, c.cert);
    auto config = pinned_config(c.pin);
    // The first pass leaves the version uncapped, the second caps it at TLS 1.2, so the verifier
    // must decide alike in both.
    for (int version : {0, TLS1_2_VERSION}) {
      // The number keeps the two passes on one server apart, and the closing line feed keeps
      // marker-1 from matching marker-10.
      const std::string line = "GET /marker-" + std::to_string(++n) + "\n";
      const Outcome o = dial(*config, server.port(), line, version);
      EXPECT_EQ(o.connected, c.connects) << "max version " << version;
      if (c.connects) {
        EXPECT_TRUE(log_shows(server, line));
      } else {
        // Shows that the verifier ended the handshake, not some other failure.
        EXPECT_EQ(o.verify_result, X509_V_ERR_APPLICATION_VERIFICATION);
        EXPECT_EQ(server.log().find(line), std::string::npos);
      }
    }
  }
}

// curl treats any count other than the one it passed as a write error and aborts.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

TEST_F(PinnedTls, CurlTalksOnlyToThePinnedServer) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  take_pin_mismatch();  // what the handshakes of earlier tests left
  auto get = [](uint16_t port, const Pinned& pinned, long* status) {
    CURL* c = curl_easy_init();
    const std::string url = "https://localhost:" + std::to_string(port) + "/marker-curl";
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &curl_pin_context);
    // curl stores only the pointer. The temporary Pinned in the calls below lives until the whole
    // expression ends, which is after the transfer.
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &pinned);
    // A resumed session presents no certificate, so the verifier would not run.
    curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 3000L);
    // Ignores any proxy set in the environment, which would otherwise stand between curl and the
    // local server.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &discard);
    const CURLcode rc = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, status);
    curl_easy_cleanup(c);
    return rc;
  };
  {
    // Issued for another name by an authority curl does not know: the pin alone decides.
    SServer www(*pki_, "other", /*www=*/true);
    long status = 0;
    EXPECT_EQ(get(www.port(), Pinned(pin_of("other")), &status), CURLE_OK);
    EXPECT_EQ(status, 200);
    EXPECT_FALSE(take_pin_mismatch());
  }
  SServer echo(*pki_, "server");
  long status = 0;
  const CURLcode rc = get(echo.port(), Pinned(pin_of("untrusted")), &status);
  EXPECT_TRUE(rc == CURLE_SSL_CONNECT_ERROR || rc == CURLE_PEER_FAILED_VERIFICATION) << rc;
  EXPECT_EQ(echo.log().find("marker-curl"), std::string::npos);
  // The refusal is told apart from other failures, once.
  EXPECT_TRUE(take_pin_mismatch());
  EXPECT_FALSE(take_pin_mismatch());
}

// Eight threads race for the first call, unless an earlier test already made it. The pin of 64
// letters is well formed, and only the building of the context is checked here, without a
// handshake.
TEST(Provider, InstallingAgainOrFromManyThreadsChangesNothing) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { install_provider(); });
  for (auto& t : threads) t.join();
  install_provider();
  EXPECT_NE(pinned_config(std::string(64, 'a'))->ctx(), nullptr);
}

}  // namespace
}  // namespace quindrel::tls
