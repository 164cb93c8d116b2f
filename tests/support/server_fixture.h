#pragma once

// An in-process server for end-to-end tests: the site over a temporary web root, listening on
// an ephemeral loopback port with four workers. Built and torn down as the entry point does.

#include "framework/file_cache.h"
#include "framework/http_server.h"
#include "orvane_application.h"
#include "support/loopback_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace test {

class ServerFixture : public ::testing::Test {
protected:
    /// Files to place under the web root before the scan: override to add more.
    virtual void writeFiles() { writeFile("/hello.txt", "Hello from Orvane.\n"); }
    /// Settings of the server before it starts, as a site's entry point makes them.
    virtual void configureServer(HTTPServer&) {}
    /// The site the server dispatches to, before its routes are set up: the stock one here.
    virtual std::unique_ptr<Application> makeSite() {
        return std::make_unique<OrvaneApplication>();
    }

    void SetUp() override {
        mRoot = std::filesystem::temp_directory_path() /
                ("orvane-www-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(mRoot);
        std::filesystem::create_directories(mRoot);
        writeFiles();

        mFiles = std::make_unique<FileCache>();
        mFiles->wwwroot = mRoot.string();
        mFiles->refresh();
        mSite = makeSite();
        mSite->setup_routes();
        mServer = std::make_unique<HTTPServer>();
        mServer->port = 0;
        configureServer(*mServer);
        mServer->initialize();
        mPort = mServer->bound_port();
        ASSERT_GT(mPort, 0);
    }

    void TearDown() override {
        mServer.reset();
        mSite.reset();
        mFiles.reset();
        std::filesystem::remove_all(mRoot);
    }

    void writeFile(const std::string& name, const std::string& content) {
        const auto path = mRoot / name.substr(1);
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }

    int port() const { return mPort; }

    /// One request on a fresh connection; everything up to the server's end of stream.
    std::string exchange(const std::string& request, bool* closed) const {
        LoopbackClient client(port());
        EXPECT_TRUE(client.isConnected());
        EXPECT_TRUE(client.send(request));
        return client.receiveUntilClose(kPatience, closed);
    }

    std::filesystem::path mRoot;
    std::unique_ptr<FileCache> mFiles;
    std::unique_ptr<Application> mSite;
    std::unique_ptr<HTTPServer> mServer;
    int mPort = 0;
};

} // namespace test
