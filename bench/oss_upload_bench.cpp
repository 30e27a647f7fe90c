// bench/oss_upload_bench.cpp
// PUTs a 1 GiB recording to a loopback TLS sink that hashes and discards the
// body, through the signed object-storage upload, and compares its throughput
// with `curl -T` of the same file to the same sink in the same run. Also
// reports the peak memory the process gained during an upload (VmHWM over the
// resident size before): the body is streamed from disk, never held whole
// (goal: under 32 MiB). The file is written once into a temporary folder.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/process.h"
#include "base/unique_fd.h"
#include "bench/proc_memory.h"
#include "notes/cloud/oss_upload.h"
#include "store/record_store.h"
#include "testing/fake_clock.h"
#include "testing/test_ca.h"

namespace kavro::notes::cloud {
namespace {
using kavro::bench::proc_status_kib;
using kavro::bench::reset_peak;
namespace fs = std::filesystem;

// One GiB, used both as the size of the file written below and as the body length each benchmark
// requires the sink to report before an upload counts.
constexpr std::uint64_t kFileBytes = std::uint64_t{1} << 30;

// A TLS server on 127.0.0.1 that reads one request per connection, answers
// "100 Continue" when asked, hashes the body (Content-Length bytes) with a
// small buffer and answers 200. One connection at a time, on its own thread.
class SinkServer {
 public:
  // Loads the leaf certificate and key from their in-memory PEM into the server context, binds a
  // listener on loopback, reads back the port it was given, and only then starts the serving
  // thread, which uses both the context and the listener.
  explicit SinkServer(const testing::TestCertificate& leaf) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* cert =
        BIO_new_mem_buf(leaf.certificate_pem.data(), static_cast<int>(leaf.certificate_pem.size()));
    BIO* key =
        BIO_new_mem_buf(leaf.private_key_pem.data(), static_cast<int>(leaf.private_key_pem.size()));
    X509* x = PEM_read_bio_X509(cert, nullptr, nullptr, nullptr);
    EVP_PKEY* k = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx_, x);
    SSL_CTX_use_PrivateKey(ctx_, k);
    X509_free(x);
    EVP_PKEY_free(k);
    BIO_free(cert);
    BIO_free(key);
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The zeroed address leaves the port at 0, so the kernel picks a free one; getsockname below
    // reads which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 8) != 0) {
      std::abort();
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Setting stop_ and shutting the listener down makes a blocked accept4 fail, so serve returns
  // and the join can finish; the context is freed only after the join because serve still uses it.
  ~SinkServer() {
    stop_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  uint16_t port() const { return port_; }
  // Read by the benchmark thread after an upload returns; it keeps the previous connection's count
  // until the next body has been read.
  std::uint64_t last_body_bytes() const { return last_bytes_; }

 private:
  // Serves connections one after another; a failed TLS handshake skips the request but still frees
  // the session.
  void serve() {
    while (!stop_) {
      const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      UniqueFd conn(fd);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) handle(ssl);
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
  }
  // Reads until the blank line that ends the headers; the last read may already hold the start of
  // the body past that point.
  void handle(SSL* ssl) {
    std::string head;
    char buffer[64 * 1024];
    size_t end = std::string::npos;
    while (end == std::string::npos) {
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) return;
      head.append(buffer, static_cast<size_t>(n));
      end = head.find("\r\n\r\n");
    }
    std::uint64_t length = 0;
    // Both spellings are 16 characters long, hence the fixed offset; a later match overrides an
    // earlier one, and with neither present the length stays 0.
    for (const char* name : {"Content-Length: ", "content-length: "}) {
      const size_t at = head.find(name);
      if (at != std::string::npos && at < end)
        length = std::strtoull(head.c_str() + at + 16, nullptr, 10);
    }
    // find gives npos when the expectation is absent, which is never below the found end, so no
    // interim answer is sent.
    if (head.find("100-continue") < end) {
      const char* go_on = "HTTP/1.1 100 Continue\r\n\r\n";
      SSL_write(ssl, go_on, static_cast<int>(std::strlen(go_on)));
    }
    EVP_MD_CTX* sha = EVP_MD_CTX_new();
    EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
    // Body bytes that arrived with the headers: with a 100-byte head whose blank line starts at
    // 90, the 4-byte separator ends at 94 and 6 bytes are already counted.
    std::uint64_t got = head.size() - end - 4;
    EVP_DigestUpdate(sha, head.data() + end + 4, got);
    // Each read is capped at what remains of the body, so nothing past it is consumed; an error or
    // early close stops the loop with got short of length.
    while (got < length) {
      const int n = SSL_read(
          ssl, buffer, static_cast<int>(std::min<std::uint64_t>(sizeof buffer, length - got)));
      if (n <= 0) break;
      EVP_DigestUpdate(sha, buffer, static_cast<size_t>(n));
      got += static_cast<std::uint64_t>(n);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    EVP_DigestFinal_ex(sha, digest, &digest_len);
    EVP_MD_CTX_free(sha);
    // Stored before the answer is sent, so once the client has its 200 the count is already
    // visible to the benchmark.
    last_bytes_ = got;
    const char* ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    SSL_write(ssl, ok, static_cast<int>(std::strlen(ok)));
  }

  SSL_CTX* ctx_ = nullptr;
  UniqueFd listener_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> last_bytes_{0};
};

// Shared setup: a temporary folder with the 1 GiB recording, a test CA file, the sink serving a
// leaf for bkt.localhost and localhost, and app paths whose transcription store holds a record for
// the recording.
struct Fixture {
  Fixture() {
    const char* tmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp; mkdtemp fills in the X's in place.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kavro-oss-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    file = root / "big.wav";
    // 251 × 4096 = 1,028,096 bytes whose values cycle 0 to 250; since the block is a multiple of
    // 251 the cycle runs on unbroken, and the last of 1,045 writes is cut to the remaining 409,600
    // bytes.
    std::string block(251 * 4096, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i % 251);
    std::ofstream out(file, std::ios::binary);
    for (std::uint64_t done = 0; done < kFileBytes; done += block.size()) {
      out.write(block.data(), static_cast<std::streamsize>(
                                  std::min<std::uint64_t>(block.size(), kFileBytes - done)));
    }
    if (!out.flush()) std::abort();
    const testing::TestCa ca = testing::TestCa::create().value();
    ca_file = root / "ca.pem";
    if (!ca.write_ca_file(ca_file).ok()) std::abort();
    server = std::make_unique<SinkServer>(ca.issue({"bkt.localhost", "localhost"}).value());
    app.emplace(AppPaths::under(root));
    // The record's id is the same local:big that the signed PUT below names, with the recording's
    // path as its source.
    if (!store::save_store_value(*app, "local-transcriptions",
                                 Json{{"id", "local:big"}, {"sourcePath", file.string()}})
             .ok()) {
      std::abort();
    }
  }
  // The server is stopped before the folder is removed; the summary is printed only when a curl
  // run succeeded.
  ~Fixture() {
    server.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
    if (curl_rate > 0) {
      std::printf(
          "\nOSS upload of 1 GiB: %.2f GiB/s (%.0f%% of curl -T at %.2f GiB/s); peak extra "
          "memory %.2f MiB (goal: under 32 MiB)\n",
          upload_rate, 100 * upload_rate / curl_rate, curl_rate, peak_mib);
    }
  }
  fs::path root, file, ca_file;
  std::unique_ptr<SinkServer> server;
  std::optional<AppPaths> app;
  double upload_rate = 0, curl_rate = 0, peak_mib = 0;
};

// Built on first use and shared by both benchmarks, so the file and the sink are made once;
// destroyed at exit, which prints the summary.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Example: 1 GiB in 0.5 s gives 2.0 GiB/s.
double gib_per_second(std::uint64_t bytes, std::chrono::steady_clock::duration took) {
  return static_cast<double>(bytes) / (1 << 30) / std::chrono::duration<double>(took).count();
}

// Runs curl as a child process with no proxy and the test CA, timing each run by wall clock and
// keeping the best rate.
void BM_CurlUpload(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    ProcessOptions options;
    options.argv = {"curl",
                    "-sS",
                    "--noproxy",
                    "*",
                    "--cacert",
                    f.ca_file.string(),
                    "-T",
                    f.file.string(),
                    "-o",
                    "/dev/null",
                    "https://bkt.localhost:" + std::to_string(f.server->port()) + "/big.wav"};
    const auto t0 = std::chrono::steady_clock::now();
    Result<ProcessOutput> out = run_process(options);
    const auto took = std::chrono::steady_clock::now() - t0;
    // A zero exit is not enough: the sink must also have counted the full body.
    if (!out.ok() || !out->status.success() || f.server->last_body_bytes() != kFileBytes) {
      state.SkipWithError("curl -T failed");
      return;
    }
    f.curl_rate = std::max(f.curl_rate, gib_per_second(kFileBytes, took));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

// Uploads through the signed PUT with the proxy cleared, timing each run, keeping the best rate
// and the largest memory gain over the resident size before.
void BM_OssUpload(benchmark::State& state) {
  Fixture& f = fixture();
  testing::FakeClock clock;
  HttpClientOptions options = oss_http_options(f.ca_file.string());
  options.proxy = "";
  const SignedOssPut put{"local:big", "bkt",      "localhost:" + std::to_string(f.server->port()),
                         "big.wav",   "AKID",     "secret",
                         "token",     "audio/wav"};
  for (auto _ : state) {
    // Peak is reset to the current size right after the baseline is read, so VmHWM afterwards
    // minus this baseline is what the upload added.
    const long before = proc_status_kib("VmRSS");
    reset_peak();
    const auto t0 = std::chrono::steady_clock::now();
    Result<Json> done = sync_upload_put_signed_file(*f.app, clock, put, options);
    const auto took = std::chrono::steady_clock::now() - t0;
    if (!done.ok() || f.server->last_body_bytes() != kFileBytes) {
      state.SkipWithError(done.ok() ? "short body" : done.status().message().c_str());
      return;
    }
    f.upload_rate = std::max(f.upload_rate, gib_per_second(kFileBytes, took));
    f.peak_mib =
        std::max(f.peak_mib, static_cast<double>(proc_status_kib("VmHWM") - before) / 1024);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
  state.counters["peak_extra_MiB"] = f.peak_mib;
  // BM_CurlUpload is registered first, so when both run its rate is already set here.
  if (f.curl_rate > 0) state.counters["vs_curl"] = f.upload_rate / f.curl_rate;
}

// Real time, since the work happens in another process and in the sink's thread.
BENCHMARK(BM_CurlUpload)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_OssUpload)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
}  // namespace kavro::notes::cloud
