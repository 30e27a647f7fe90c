// agents/zozizizer_test_support.h
// The ZoziZizer relay's tests run against a loopback HTTPS fake: a test CA
// made at run time, a certificate for *.zz.test, and a Config whose hosts are
// www.zz.test and the domains zz.test, zz2.test and zz3.test, with every
// request sent to the fake (connect-to) and only the test CA trusted.
// One fixture per test; the fake answers from its own thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agents/zozizizer_config.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"

namespace kavro::agents::zozizizer {

class ZoziZizerFake : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<testing::TestCa> ca = testing::TestCa::create();
    ASSERT_TRUE(ca.ok()) << ca.error();
    Result<testing::TestCertificate> leaf = ca->issue({"*.zz.test", "www.zz.test"});
    ASSERT_TRUE(leaf.ok()) << leaf.error();
    ca_file_ = dir_ / "ca.pem";
    ASSERT_TRUE(ca->write_ca_file(ca_file_).ok());
    auto server = testing::HttpServer::start({leaf->certificate_pem, leaf->private_key_pem});
    ASSERT_TRUE(server.ok()) << server.error();
    server_ = std::move(server).value();
    config_.hosts = Hosts{"www.zz.test", {"zz.test", "zz2.test", "zz3.test"}};
    config_.connect_to = "127.0.0.1:" + std::to_string(server_->port());
    config_.ca_file = ca_file_;
  }

  testing::TempDir dir_;
  std::filesystem::path ca_file_;
  std::unique_ptr<testing::HttpServer> server_;
  Config config_;
};

}  // namespace kavro::agents::zozizizer
