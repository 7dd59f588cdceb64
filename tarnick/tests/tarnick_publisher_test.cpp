// The publisher alone: its bounded queue, its URL check, a stop that does not wait for a hung
// network, and frames published to a real nginx read back by ffprobe and ffmpeg.
#include "NginxProcess.h"
#include "PublishedMedia.h"
#include "SilentResolver.h"
#include "TestSupport.h"
#include "loopback.h"

#include "publish/FrameSlots.h"
#include "publish/Publisher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <sstream>
#include <thread>
#include <vector>

namespace {

namespace pattern = platform::media::pattern;
using Clock = std::chrono::steady_clock;

std::vector<unsigned char> frameOf(std::size_t bytes, unsigned char value) {
    return std::vector<unsigned char>(bytes, value);
}

TEST(PublishQueue, FullQueueKeepsTheNewestFramesAndCountsEveryLostOne) {
    FrameSlots queue;
    queue.reset(16, 3);
    ASSERT_TRUE(queue.allocate());
    for (unsigned char i = 1; i <= 5; ++i)
        EXPECT_TRUE(queue.push(frameOf(16, i).data(), 16, i * 1000));
    // Three queue, five frames: the two oldest made way.
    EXPECT_EQ(queue.dropped(), 2);
    for (unsigned char expected = 3; expected <= 5; ++expected) {
        const int slot = queue.take(0);
        ASSERT_GE(slot, 0);
        EXPECT_EQ(queue.data(slot)[0], expected);
        EXPECT_EQ(queue.data(slot)[15], expected);
        EXPECT_EQ(queue.captureUs(slot), expected * 1000);
        queue.release(slot);
    }
    EXPECT_EQ(queue.take(0), -1);
    EXPECT_EQ(queue.take(20), -1) << "an empty queue waits, then gives nothing";
}

TEST(PublishQueue, AFrameBeingEncodedIsNeverOverwrittenAndOtherSizesAreRefused) {
    FrameSlots queue;
    queue.reset(8, 2);
    ASSERT_TRUE(queue.allocate());
    ASSERT_TRUE(queue.push(frameOf(8, 7).data(), 8, 1));
    const int taken = queue.take(0);
    ASSERT_GE(taken, 0);
    for (unsigned char i = 10; i < 20; ++i)
        queue.push(frameOf(8, i).data(), 8, i);
    EXPECT_EQ(queue.data(taken)[0], 7) << "the consumer's slot was written under it";
    EXPECT_EQ(queue.dropped(), 9); // one free slot: each later frame replaced the one before
    const int next = queue.take(0);
    ASSERT_GE(next, 0);
    EXPECT_EQ(queue.data(next)[0], 19);
    queue.release(next);
    queue.release(taken);

    EXPECT_FALSE(queue.push(frameOf(9, 1).data(), 9, 1)) << "a frame of another size";
    EXPECT_EQ(queue.take(0), -1);
    EXPECT_EQ(queue.dropped(), 9);
}

TEST(PublishQueue, DiscardedFramesAreNotCountedAsDropped) {
    FrameSlots queue;
    queue.reset(4, 3);
    ASSERT_TRUE(queue.allocate());
    queue.push(frameOf(4, 1).data(), 4, 1);
    queue.push(frameOf(4, 2).data(), 4, 2);
    queue.discardQueued();
    EXPECT_EQ(queue.take(0), -1);
    EXPECT_EQ(queue.dropped(), 0);
}

TEST(PublishQueue, AConsumerWaitingForAFrameWakesWhenOneArrivesOrWhenWoken) {
    FrameSlots queue;
    queue.reset(4, 3);
    ASSERT_TRUE(queue.allocate());
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        queue.push(frameOf(4, 9).data(), 4, 1);
    });
    const int slot = queue.take(60000);
    producer.join();
    ASSERT_GE(slot, 0);
    EXPECT_EQ(queue.data(slot)[0], 9);
    queue.release(slot);

    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        queue.wake();
    });
    const auto before = Clock::now();
    EXPECT_EQ(queue.take(60000), -1);
    waker.join();
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(30)) << "woken only by the bound";
}

TEST(PublishQueue, FramesAreRefusedAndNoMemoryHeldUntilTheBuffersAreAllocated) {
    FrameSlots queue;
    queue.reset(1000, 3);
    EXPECT_EQ(queue.allocatedBytes(), 0u);
    EXPECT_FALSE(queue.push(frameOf(1000, 1).data(), 1000, 1));
    EXPECT_EQ(queue.take(0), -1);
    ASSERT_TRUE(queue.allocate());
    EXPECT_EQ(queue.allocatedBytes(), 3000u);
    EXPECT_TRUE(queue.push(frameOf(1000, 2).data(), 1000, 2));
    queue.freeBuffers();
    EXPECT_EQ(queue.allocatedBytes(), 0u);
    EXPECT_EQ(queue.take(0), -1) << "a frame queued before the buffers went";
    EXPECT_FALSE(queue.push(frameOf(1000, 3).data(), 1000, 3));
    EXPECT_EQ(queue.dropped(), 0);
}

TEST(Publisher, OnlyRtmpAndRtmpsUrlsWithAHostArePublishedTo) {
    for (const char* url : {"rtmp://127.0.0.1/live/camera", "RTMP://host:1935/app/key",
                            "rtmps://live.example.net/app/secret-key", "rtmp://user:pw@host/app"})
        EXPECT_TRUE(Publisher::isPublishUrl(url)) << url;
    for (const char* url :
         {"", "http://host/live", "rtmpt://host/live", "file:///tmp/out.flv", "rtmp://",
          "rtmp:///live/camera", "rtmp://:1935/live", "rtmp://host/live key", "rtmp://host/\tx",
          "/tmp/out.flv", "rtmp:/host/live", "xrtmp://host/live"})
        EXPECT_FALSE(Publisher::isPublishUrl(url)) << url;

    Publisher publisher;
    EXPECT_FALSE(publisher.start({"http://127.0.0.1/live", 2500, 1, {}, {}}, 64, 48, 24, 30));
    EXPECT_FALSE(publisher.running());
    EXPECT_EQ(publisher.state(), Publisher::State::Off);
    EXPECT_FALSE(publisher.start({"rtmp://127.0.0.1/live", 2500, 1, {}, {}}, 64, 48, 16, 30))
        << "16-bit pictures";
}

TEST(Publisher, TheJournalShowsNoStreamKeyAndNoCredentials) {
    EXPECT_EQ(Publisher::displayUrl("rtmp://127.0.0.1:1935/live/camera"),
              "rtmp://127.0.0.1:1935/live/ca…");
    // Short keys, keys followed by '/', keys in a query: never more than their first characters.
    for (const char* url : {"rtmp://host/app/abcdefghijkl", "rtmp://host/app/abcdefghijkl/",
                            "rtmp://host/app/abcdefghijkl//", "rtmp://host/app?key=abcdefghijkl",
                            "rtmp://host/app/abcdefghijkl?x=1"}) {
        const std::string shown = Publisher::displayUrl(url);
        EXPECT_EQ(shown.find("efgh"), std::string::npos) << url << " shown as " << shown;
        EXPECT_EQ(shown.find("key="), std::string::npos) << url << " shown as " << shown;
        EXPECT_EQ(shown.rfind("rtmp://host/", 0), 0u) << shown;
    }
    EXPECT_EQ(Publisher::displayUrl("rtmp://host/app/k3y"), "rtmp://host/app/k…");
    EXPECT_EQ(Publisher::displayUrl("rtmp://host/app/ab"), "rtmp://host/app/…");
    const std::string shown =
        Publisher::displayUrl("rtmps://user:password@ingest.example.net/app/sk_0123456789abcdef");
    EXPECT_EQ(shown.find("password"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("0123456789abcdef"), std::string::npos) << shown;
    EXPECT_EQ(shown.rfind("rtmps://ingest.example.net/app/sk_0", 0), 0u) << shown;
    EXPECT_EQ(Publisher::hostOf("rtmp://user@host:1935/app"), "host:1935");
}

// A server that takes the connection and never answers: the RTMP handshake hangs. Stopping
// must not wait for the network's own time-out.
TEST(Publisher, StopIsPromptWhileTheServerNeverAnswers) {
    int port = 0;
    const int silent = loopback::listen(&port, 8);
    ASSERT_GE(silent, 0);
    Publisher publisher;
    publisher.setTiming(250, 2000, 600000); // a network step could block for ten minutes
    ASSERT_TRUE(publisher.start(
        {"rtmp://127.0.0.1:" + std::to_string(port) + "/live/camera", 2500, 1, {}, {}}, 64, 48, 24,
        30));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(publisher.state(), Publisher::State::Connecting) << "the handshake hangs";
    const std::vector<unsigned char> frame(64 * 48 * 3, 0);
    publisher.pushFrame(frame.data(), 64, 48, 24); // not taken while no session is open
    EXPECT_EQ(publisher.droppedFrames(), 0);
    const auto before = Clock::now();
    publisher.stop();
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(60));
    EXPECT_FALSE(publisher.running());
    EXPECT_EQ(publisher.state(), Publisher::State::Off);
    EXPECT_EQ(publisher.sessions(), 0);
    ::close(silent);
}

TEST(Publisher, ANetworkStepThatHangsPastItsTimeOutIsGivenUpAndTriedAgain) {
    int port = 0;
    const int silent = loopback::listen(&port, 8);
    ASSERT_GE(silent, 0);
    Publisher publisher;
    publisher.setTiming(50, 100, 200);
    ASSERT_TRUE(publisher.start(
        {"rtmp://127.0.0.1:" + std::to_string(port) + "/live/camera", 2500, 1, {}, {}}, 64, 48, 24,
        30));
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (publisher.state() != Publisher::State::Waiting && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(publisher.state(), Publisher::State::Waiting);
    EXPECT_EQ(publisher.sessions(), 0);
    publisher.stop();
    ::close(silent);
}

// Every name lookup hangs (an unreachable nameserver): stopping must not wait for the
// resolver's time-out (a minute here), on the window's thread or at the end of the program.
TEST(Publisher, StopIsPromptWhileAHostNameLookupNeverAnswers) {
    if (!testsupport::SilentResolver::inside())
        return testsupport::SilentResolver::runThisTestInside();
    testsupport::SilentResolver resolver;
    ASSERT_TRUE(resolver.bound());
    for (int round = 0; round < 2; ++round) { // a second start while the first lookup hangs
        Publisher publisher;
        ASSERT_TRUE(publisher.start(
            {std::string("rtmp://") + testsupport::SilentResolver::kHangingHost + "/live/camera",
             2500,
             1,
             {},
             {}},
            64, 48, 24, 30));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(publisher.state(), Publisher::State::Connecting) << "the lookup hangs";
        const auto before = Clock::now();
        publisher.stop();
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before);
        RecordProperty("stop_ms_round_" + std::to_string(round), int(took.count()));
        EXPECT_LT(took, std::chrono::seconds(10)) << "stop waited for the resolver";
        EXPECT_FALSE(publisher.running());
        EXPECT_EQ(publisher.state(), Publisher::State::Off);
    }
}

// Lines FFmpeg or anything else but the program wrote among `text`'s.
std::vector<std::string> foreignLines(const std::string& text) {
    std::vector<std::string> foreign;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("tarnick: ", 0) != 0)
            foreign.push_back(line);
    return foreign;
}

int countLines(const std::string& text, const std::string& what) {
    int count = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        count += line.find(what) != std::string::npos;
    return count;
}

// Pushes frames of 64x48 at 25 per second until `done` (bounded).
template <class Done> bool pushUntil(Publisher& publisher, Done done, int boundMs = 60000) {
    const std::vector<unsigned char> frame(64 * 48 * 3, 90);
    const auto deadline = Clock::now() + std::chrono::milliseconds(boundMs);
    while (Clock::now() < deadline) {
        if (done())
            return true;
        publisher.pushFrame(frame.data(), 64, 48, 24);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    return done();
}

// While the ingest is down nothing is built, held or printed: no encoder (it comes after the
// connection), no frame buffers, none of FFmpeg's messages (network errors, the encoder's
// banner) on standard error, at any attempt or once publishing.
TEST(Publisher, WhileTheIngestIsDownNothingIsBuiltHeldOrPrinted) {
    testsupport::NginxProcess nginx; // not running yet
    Publisher publisher;
    publisher.setTiming(50, 200, 2000);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(publisher.start({nginx.publishUrl(), 1000, 1, {}, {}}, 64, 48, 24, 25));
    pushUntil(
        publisher, [] { return false; }, 1500); // several attempts meanwhile
    EXPECT_EQ(publisher.state(), Publisher::State::Waiting);
    EXPECT_EQ(publisher.encodersOpened(), 0) << "an encoder was built without a connection";
    EXPECT_EQ(publisher.queueBytes(), 0u) << "frame memory held while waiting";
    ASSERT_TRUE(nginx.start());
    const bool sent = pushUntil(publisher, [&] { return publisher.sentFrames() > 3; });
    EXPECT_GT(publisher.queueBytes(), 0u);
    EXPECT_EQ(publisher.encodersOpened(), 1);
    // Down again after a session: the frame memory goes with the session.
    nginx.kill();
    EXPECT_TRUE(
        pushUntil(publisher, [&] { return publisher.state() == Publisher::State::Waiting; }));
    EXPECT_EQ(publisher.queueBytes(), 0u) << "frame memory held after the session ended";
    publisher.stop();
    const std::string journal = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(sent) << journal;
    EXPECT_EQ(foreignLines(journal), std::vector<std::string>{}) << journal;
    EXPECT_EQ(countLines(journal, "cannot publish"), 2) << journal;
    EXPECT_EQ(countLines(journal, "publishing to"), 1) << journal;
}

// A TCP relay to an ingest that drops every connection a while after taking it (a proxy that
// resets, a service refusing the stream after its start): each session opens, then ends.
class DroppingRelay {
public:
    // `stallAfterBytes` > 0: once the client has sent that much (well past the handshake), the
    // connection is neither read nor closed any more (a peer that hangs).
    DroppingRelay(int targetPort, std::chrono::milliseconds life, long stallAfterBytes = 0)
        : target_(targetPort), life_(life), stallAfterBytes_(stallAfterBytes) {
        listener_ = loopback::listen(&port_, 8);
        thread_ = std::thread([this] { run(); });
    }
    ~DroppingRelay() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }

private:
    void run() {
        while (!stop_) {
            pollfd waiting{listener_, POLLIN, 0};
            if (::poll(&waiting, 1, 50) <= 0)
                continue;
            const int client = ::accept(listener_, nullptr, nullptr);
            const int server = loopback::connect(target_);
            const auto end = Clock::now() + life_;
            char buffer[65536];
            long fromClient = 0;
            while (!stop_ && client >= 0 && server >= 0 && Clock::now() < end &&
                   (stallAfterBytes_ == 0 || fromClient < stallAfterBytes_)) {
                pollfd both[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
                if (::poll(both, 2, 20) <= 0)
                    continue;
                bool closed = false;
                for (int i = 0; i < 2 && !closed; ++i)
                    if (both[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                        const ssize_t n = ::read(both[i].fd, buffer, sizeof buffer);
                        closed = n <= 0 || ::write(both[1 - i].fd, buffer, std::size_t(n)) != n;
                        fromClient += i == 0 && n > 0 ? long(n) : 0;
                    }
                if (closed)
                    break;
            }
            while (stallAfterBytes_ > 0 && !stop_)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (client >= 0)
                ::close(client);
            if (server >= 0)
                ::close(server);
        }
    }
    int target_;
    std::chrono::milliseconds life_;
    long stallAfterBytes_;
    int port_ = 0;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Sessions that open and are dropped at once earn no short pause: the pause between them grows
// to its longest, and the journal tells of the first opening and the first drop only.
TEST(Publisher, SessionsDroppedAtOnceAreRetriedLessAndLessOftenAndToldOfOnce) {
    testsupport::NginxProcess nginx;
    ASSERT_TRUE(nginx.start());
    DroppingRelay relay(nginx.rtmpPort(), std::chrono::milliseconds(1000));
    Publisher publisher;
    publisher.setTiming(400, 1600, 5000); // steady only after the default ten seconds
    testing::internal::CaptureStderr();
    ASSERT_TRUE(publisher.start(
        {"rtmp://127.0.0.1:" + std::to_string(relay.port()) + "/live/camera", 1000, 1, {}, {}}, 64,
        48, 24, 25));
    std::vector<Clock::time_point> opened;
    pushUntil(publisher, [&] {
        if (publisher.sessions() > long(opened.size()))
            opened.push_back(Clock::now());
        return opened.size() >= 4;
    });
    publisher.stop();
    const std::string journal = testing::internal::GetCapturedStderr();
    ASSERT_GE(opened.size(), 4u) << journal;
    // Each session lives a second; after the third the pause is at its longest (1.6 s).
    const auto gap = opened[3] - opened[2];
    RecordProperty("gap_ms_3_4",
                   int(std::chrono::duration_cast<std::chrono::milliseconds>(gap).count()));
    EXPECT_GE(gap, std::chrono::milliseconds(2500)) << "the short pause came back at once";
    EXPECT_EQ(countLines(journal, "publishing to"), 1) << journal;
    EXPECT_EQ(countLines(journal, "cannot publish"), 1) << journal;
}

// A session whose server stops reading: the write blocks once the socket's buffers are full,
// and stopping must end it at once, not after the network's own time-out.
TEST(Publisher, StopIsPromptWhileASessionsWriteIsBlocked) {
    testsupport::NginxProcess nginx;
    ASSERT_TRUE(nginx.start());
    DroppingRelay relay(nginx.rtmpPort(), std::chrono::minutes(5), 300000);
    Publisher publisher;
    publisher.setTiming(250, 2000, 120000); // a blocked write would wait two minutes
    ASSERT_TRUE(publisher.start(
        {"rtmp://127.0.0.1:" + std::to_string(relay.port()) + "/live/camera", 50000, 1, {}, {}},
        640, 480, 24, 25));
    // Noise, which no encoder can make small, until nothing more is sent for two seconds.
    std::vector<unsigned char> frame(640 * 480 * 3);
    std::uint32_t noise = 12345;
    long lastSent = -1;
    auto lastChange = Clock::now();
    const auto deadline = Clock::now() + std::chrono::seconds(90);
    while (Clock::now() < deadline &&
           (lastSent <= 0 || Clock::now() - lastChange < std::chrono::seconds(2))) {
        for (unsigned char& byte : frame) {
            noise ^= noise << 13;
            noise ^= noise >> 17;
            noise ^= noise << 5;
            byte = static_cast<unsigned char>(noise);
        }
        publisher.pushFrame(frame.data(), 640, 480, 24);
        if (publisher.sentFrames() != lastSent) {
            lastSent = publisher.sentFrames();
            lastChange = Clock::now();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    ASSERT_GT(publisher.sentFrames(), 0);
    ASSERT_EQ(publisher.state(), Publisher::State::Publishing) << "the write should be blocked";
    const auto before = Clock::now();
    publisher.stop();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before);
    RecordProperty("stop_ms_blocked_write", int(took.count()));
    EXPECT_LT(took, std::chrono::seconds(30)) << "stop waited for the blocked write";
}

// Runs a command; true when it ended well.
bool run(const QString& tool, const QStringList& args) {
    return testsupport::toolOutput(tool, args).has_value();
}

// rtmps:// verifies the server: a certificate for another name is refused with a line that
// says so; one from the authority named in the settings is published to; without that
// authority the same certificate is refused (it is not in the system's trust store).
TEST(Publisher, RtmpsPublishesOnlyToACertificateOfTheHostFromATrustedAuthority) {
    char pattern[] = "/tmp/tarnick-tls-XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    const QString d = QString::fromStdString(dir);
    ASSERT_TRUE(
        run("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=Test authority", "-keyout", d + "/ca.key", "-out", d + "/ca.pem"}));
    for (const QString& name : {QStringLiteral("localhost"), QStringLiteral("elsewhere.test")}) {
        ASSERT_TRUE(run("openssl", {"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + name,
                                    "-addext", "subjectAltName=DNS:" + name, "-keyout",
                                    d + "/" + name + ".key", "-out", d + "/" + name + ".csr"}));
        ASSERT_TRUE(
            run("openssl", {"x509", "-req", "-in", d + "/" + name + ".csr", "-CA", d + "/ca.pem",
                            "-CAkey", d + "/ca.key", "-CAcreateserial", "-days", "2",
                            "-copy_extensions", "copy", "-out", d + "/" + name + ".pem"}));
    }
    testsupport::NginxProcess origin;
    ASSERT_TRUE(origin.start());
    auto front = [&](const std::string& name) {
        return testsupport::NginxProcess::tlsFrontOf(origin, dir + "/" + name + ".pem",
                                                     dir + "/" + name + ".key");
    };
    auto attempt = [&](const std::string& url, const std::string& caFile) {
        Publisher publisher;
        publisher.setTiming(100, 400, 5000);
        testing::internal::CaptureStderr();
        PublishSettings settings{url, 1000, 1, {}, {}};
        settings.caFile = caFile;
        EXPECT_TRUE(publisher.start(settings, 64, 48, 24, 25));
        pushUntil(publisher, [&] {
            return publisher.sentFrames() > 3 || publisher.state() == Publisher::State::Waiting;
        });
        publisher.stop();
        return std::make_pair(publisher.sentFrames() > 3, testing::internal::GetCapturedStderr());
    };

    testsupport::NginxProcess otherName = front("elsewhere.test");
    ASSERT_TRUE(otherName.start());
    const auto [sentToOther, otherJournal] =
        attempt(otherName.tlsPublishUrl("localhost", "other"), dir + "/ca.pem");
    EXPECT_FALSE(sentToOther) << "published to a certificate for another name";
    EXPECT_EQ(countLines(otherJournal, "certificate is refused"), 1) << otherJournal;

    testsupport::NginxProcess rightName = front("localhost");
    ASSERT_TRUE(rightName.start());
    const auto [sentUntrusted, untrustedJournal] =
        attempt(rightName.tlsPublishUrl("localhost", "untrusted"), "");
    EXPECT_FALSE(sentUntrusted) << "published without the authority";
    EXPECT_EQ(countLines(untrustedJournal, "certificate is refused"), 1) << untrustedJournal;

    const auto [sentTrusted, trustedJournal] =
        attempt(rightName.tlsPublishUrl("localhost", "trusted"), dir + "/ca.pem");
    EXPECT_TRUE(sentTrusted) << trustedJournal;
    EXPECT_EQ(countLines(trustedJournal, "publishing to rtmps://localhost:"), 1) << trustedJournal;
    EXPECT_EQ(foreignLines(otherJournal + untrustedJournal + trustedJournal),
              std::vector<std::string>{});
    std::filesystem::remove_all(dir);
}

// A session is renewed long before FLV's millisecond times would wrap (24.8 days): at once,
// without a word in the journal, and the stream goes on.
TEST(Publisher, ASessionIsRenewedBeforeItsTimesWouldWrap) {
    testsupport::NginxProcess nginx;
    ASSERT_TRUE(nginx.start());
    Publisher publisher;
    publisher.setSessionTiming(10000, 1500);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(publisher.start({nginx.publishUrl("renewed"), 1000, 1, {}, {}}, 64, 48, 24, 25));
    const bool renewed = pushUntil(publisher, [&] { return publisher.sessions() >= 3; });
    const long sentBefore = publisher.sentFrames();
    pushUntil(publisher, [&] { return publisher.sentFrames() > sentBefore + 3; });
    publisher.stop();
    const std::string journal = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(renewed) << "no renewal within 60 s\n" << journal;
    EXPECT_GT(publisher.sentFrames(), sentBefore) << "nothing sent after a renewal";
    EXPECT_EQ(countLines(journal, "publishing to"), 1) << journal;
    EXPECT_EQ(countLines(journal, "cannot publish"), 0) << journal;
}

// Bottom-up BGR (or BGRx) with the pattern's strip drawn at the top: white cells for ones.
std::vector<unsigned char> stripFrame(int width, int height, int bitCount, uint32_t number,
                                      uint64_t timeUs) {
    const int bytesPerPixel = bitCount / 8;
    const int stride = ((width * bitCount + 31) / 32) * 4;
    std::vector<unsigned char> frame(std::size_t(stride) * std::size_t(height), 60);
    const pattern::StripGeometry geometry = pattern::stripGeometry(width, height);
    const auto bytes = pattern::encodeStrip({number, timeUs});
    for (int index = 0; index < pattern::kStripBits; ++index) {
        const unsigned char value = pattern::stripBit(bytes, index) ? 255 : 0;
        const int x0 = geometry.left + (index % pattern::kStripColumns) * geometry.cellWidth;
        const int y0 = (index / pattern::kStripColumns) * geometry.cellHeight;
        for (int y = y0; y < y0 + geometry.cellHeight; ++y)
            for (int x = x0; x < x0 + geometry.cellWidth; ++x)
                std::memset(&frame[std::size_t(height - 1 - y) * std::size_t(stride) +
                                   std::size_t(x * bytesPerPixel)],
                            value, std::size_t(bytesPerPixel));
    }
    return frame;
}

// Frames handed over with capture times 40 ms apart reach nginx as H.264 of their size (an
// odd width and height lose their last column and row), with their strips intact and their
// timestamps 40 ms apart (or a multiple, where frames were dropped).
void publishToNginx(int width, int height, int bitCount) {
    testsupport::NginxProcess nginx;
    ASSERT_TRUE(nginx.start());
    Publisher publisher;
    const std::string name = "unit" + std::to_string(bitCount);
    ASSERT_TRUE(
        publisher.start({nginx.publishUrl(name), 1000, 1, {}, {}}, width, height, bitCount, 25));
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    const std::int64_t startUs = Publisher::nowUs();
    uint32_t number = 0;
    while (Clock::now() < deadline &&
           testsupport::playlistSegments(nginx.playlistPath(name)).size() < 3) {
        const auto frame = stripFrame(width, height, bitCount, number, 0);
        publisher.pushFrame(frame.data(), width, height, bitCount, startUs + number * 40000);
        ++number;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    EXPECT_EQ(publisher.state(), Publisher::State::Publishing);
    EXPECT_EQ(publisher.encoderName(), "libx264");
    EXPECT_GT(publisher.sentFrames(), 0);
    const auto segments = testsupport::playlistSegments(nginx.playlistPath(name));
    ASSERT_GE(segments.size(), 3u) << "no HLS segments within 60 s";
    const std::string first = nginx.prefix() + "/hls/" + segments[0];
    const std::string last = nginx.prefix() + "/hls/" + segments.back();
    EXPECT_EQ(testsupport::probeVideo(first),
              "h264|" + std::to_string(width & ~1) + "|" + std::to_string(height & ~1));
    const auto early = testsupport::firstFrameStrip(first, width & ~1, height & ~1);
    const auto late = testsupport::firstFrameStrip(last, width & ~1, height & ~1);
    ASSERT_TRUE(early && late) << "the strip did not survive encoding";
    EXPECT_GT(late->frameNumber, early->frameNumber);

    // Timestamps come from the capture times: 40 ms steps (3600 ticks of 90 kHz).
    const auto times = testsupport::toolOutput(
        "ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts", "-of",
                    "csv=p=0", QString::fromStdString(last)});
    ASSERT_TRUE(times);
    std::vector<long long> pts;
    for (const QByteArray& line : times->split('\n'))
        if (const QByteArray value = line.trimmed().replace(",", ""); !value.isEmpty())
            pts.push_back(value.toLongLong());
    ASSERT_GE(pts.size(), 2u);
    for (std::size_t i = 1; i < pts.size(); ++i) {
        const long long step = pts[i] - pts[i - 1];
        EXPECT_TRUE(step > 0 && step % 3600 == 0) << "step " << step << " at packet " << i;
    }
    publisher.stop();
}

TEST(Publisher, FramesReachNginxAsH264WithTheirPicturesAndCaptureTimes) {
    publishToNginx(320, 240, 24);
}

TEST(Publisher, OddSizedAndThirtyTwoBitFramesArePublishedToo) {
    publishToNginx(321, 241, 32);
}

// 24-bit rows of a width not a multiple of 4 are padded to 4 bytes: read with their stride.
TEST(Publisher, TwentyFourBitFramesWithPaddedRowsArePublished) {
    publishToNginx(318, 238, 24);
}

// The packets' times (90 kHz) of an HLS segment, as ffprobe reads them.
std::vector<long long> packetTimes(const std::string& segment) {
    const auto times = testsupport::toolOutput(
        "ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts", "-of",
                    "csv=p=0", QString::fromStdString(segment)});
    std::vector<long long> pts;
    if (times)
        for (const QByteArray& line : times->split('\n'))
            if (const QByteArray value = line.trimmed().replace(",", ""); !value.isEmpty())
                pts.push_back(value.toLongLong());
    return pts;
}

// After the ingest server restarted, the new session's times start from its own beginning,
// not from the old session's.
TEST(Publisher, AfterTheIngestRestartsFrameTimesStartFromTheNewSession) {
    testsupport::NginxProcess nginx;
    ASSERT_TRUE(nginx.start());
    Publisher publisher;
    publisher.setTiming(50, 200, 2000);
    ASSERT_TRUE(publisher.start({nginx.publishUrl("restart"), 1000, 1, {}, {}}, 64, 48, 24, 25));
    const auto segments = [&] {
        return testsupport::playlistSegments(nginx.playlistPath("restart"));
    };
    ASSERT_TRUE(pushUntil(publisher, [&] { return segments().size() >= 3; }));
    long long oldLast = 0;
    for (const long long pts : packetTimes(nginx.prefix() + "/hls/" + segments().back()))
        oldLast = std::max(oldLast, pts);
    ASSERT_GT(oldLast, 0);

    nginx.kill();
    std::filesystem::remove_all(nginx.prefix() + "/hls");
    std::filesystem::create_directories(nginx.prefix() + "/hls");
    ASSERT_TRUE(
        pushUntil(publisher, [&] { return publisher.state() == Publisher::State::Waiting; }));
    ASSERT_TRUE(nginx.start());
    ASSERT_TRUE(pushUntil(publisher, [&] { return segments().size() >= 1; }));
    publisher.stop();
    const auto fresh = packetTimes(nginx.prefix() + "/hls/" + segments().front());
    ASSERT_FALSE(fresh.empty());
    RecordProperty("old_session_last_pts", std::to_string(oldLast));
    RecordProperty("new_session_first_pts", std::to_string(fresh.front()));
    EXPECT_LT(fresh.front(), oldLast) << "the new session's times went on from the old one's";
}

// A WebRTC gateway's stand-in on loopback: an RTP port and its RTCP port beside it. It reads
// the H.264 RTP packets that arrive and can ask their sender for a keyframe (a PLI from its
// RTCP port, where the sender takes feedback from).
class RtpReceiver {
public:
    RtpReceiver() {
        for (int attempt = 0; attempt < 100 && rtcp_ < 0; ++attempt) {
            const int port = loopback::freePort() & ~1;
            rtp_ = bindUdp(port);
            rtcp_ = rtp_ >= 0 ? bindUdp(port + 1) : -1;
            if (rtcp_ < 0 && rtp_ >= 0) {
                ::close(rtp_);
                rtp_ = -1;
            }
            port_ = port;
        }
    }
    ~RtpReceiver() {
        for (int fd : {rtp_, rtcp_})
            if (fd >= 0)
                ::close(fd);
    }
    std::string url() const { return "rtp://127.0.0.1:" + std::to_string(port_); }

    // Reads every packet that came (waiting up to `waitMs` for the first).
    void drain(int waitMs = 0) {
        pollfd p{rtp_, POLLIN, 0};
        while (::poll(&p, 1, waitMs) > 0) {
            waitMs = 0;
            unsigned char packet[2048];
            socklen_t length = sizeof sender_;
            const ssize_t got = ::recvfrom(rtp_, packet, sizeof packet, 0,
                                           reinterpret_cast<sockaddr*>(&sender_), &length);
            if (got < 13 || (packet[0] >> 6) != 2)
                continue;
            ++packets_;
            ssrc_ = std::uint32_t(packet[8]) << 24 | std::uint32_t(packet[9]) << 16 |
                    std::uint32_t(packet[10]) << 8 | packet[11];
            const std::uint32_t timestamp = std::uint32_t(packet[4]) << 24 |
                                            std::uint32_t(packet[5]) << 16 |
                                            std::uint32_t(packet[6]) << 8 | packet[7];
            if (pictures_ == 0 || timestamp != lastTimestamp_)
                ++pictures_;
            lastTimestamp_ = timestamp;
            // An IDR slice alone, or the first fragment of one.
            const int type = packet[12] & 0x1f;
            if (type == 5 ||
                (type == 28 && got > 13 && (packet[13] & 0x80) && (packet[13] & 0x1f) == 5))
                idrPictures_.push_back(pictures_);
        }
    }
    bool askForKeyframe() {
        const unsigned char pli[12] = {0x81,
                                       206,
                                       0,
                                       2,
                                       0,
                                       0,
                                       0,
                                       1,
                                       static_cast<unsigned char>(ssrc_ >> 24),
                                       static_cast<unsigned char>(ssrc_ >> 16),
                                       static_cast<unsigned char>(ssrc_ >> 8),
                                       static_cast<unsigned char>(ssrc_)};
        return packets_ > 0 &&
               ::sendto(rtcp_, pli, sizeof pli, 0, reinterpret_cast<const sockaddr*>(&sender_),
                        sizeof sender_) == ssize_t(sizeof pli);
    }
    long packets() const { return packets_; }
    long pictures() const { return pictures_; }
    // The pictures (counted from the first) whose packets carried an IDR slice.
    const std::vector<long>& idrPictures() const { return idrPictures_; }

private:
    static int bindUdp(int port) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = loopback::address(port);
        if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            return fd;
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    int rtp_ = -1, rtcp_ = -1, port_ = 0;
    sockaddr_in sender_{};
    std::uint32_t ssrc_ = 0, lastTimestamp_ = 0;
    long packets_ = 0, pictures_ = 0;
    std::vector<long> idrPictures_;
};

// Both outputs set: nginx serves the stream over RTMP and the RTP receiver gets its pictures,
// and one encoder made them all.
TEST(PublishEncodeOnce, NginxAndAnRtpReceiverGetPicturesFromOneEncoder) {
    testsupport::NginxProcess nginx;
    ASSERT_TRUE(nginx.start());
    RtpReceiver receiver;
    Publisher publisher;
    ASSERT_TRUE(
        publisher.start({nginx.publishUrl("both"), 1000, 1, {}, receiver.url()}, 64, 48, 24, 25));
    const bool both = pushUntil(publisher, [&] {
        receiver.drain();
        return publisher.sentFrames() > 10 && receiver.pictures() > 10;
    });
    ASSERT_TRUE(both) << "sent over RTMP " << publisher.sentFrames() << ", RTP pictures "
                      << receiver.pictures();
    std::optional<std::string> probed;
    std::thread probe([&] { probed = testsupport::probeVideo(nginx.publishUrl("both")); });
    pushUntil(
        publisher, [&] { return probed.has_value(); }, 30000);
    probe.join();
    EXPECT_EQ(probed.value_or(""), "h264|64|48");
    EXPECT_EQ(publisher.encodersOpened(), 1) << "each output got an encoder of its own";
    EXPECT_GE(publisher.rtpStats().reports, 1u);
    publisher.stop();
}

// The RTP output does not wait for the RTMP one: while the ingest is down the encoder runs for
// RTP alone; the ingest coming up joins the same encoder (starting at a keyframe it asks for);
// the ingest going down again stops no RTP picture.
TEST(PublishEncodeOnce, RtpGoesOnWhateverTheRtmpIngestDoes) {
    testsupport::NginxProcess nginx; // not running yet
    RtpReceiver receiver;
    Publisher publisher;
    publisher.setTiming(50, 200, 120000);
    testing::internal::CaptureStderr();
    // Keyframes ten seconds apart: the RTMP session starts on one it asks for.
    ASSERT_TRUE(
        publisher.start({nginx.publishUrl(), 1000, 10, {}, receiver.url()}, 64, 48, 24, 25));
    EXPECT_TRUE(pushUntil(publisher, [&] {
        receiver.drain();
        return receiver.pictures() > 20;
    })) << "no RTP while the ingest is down";
    EXPECT_EQ(publisher.state(), Publisher::State::Waiting);
    EXPECT_EQ(publisher.encodersOpened(), 1);
    ASSERT_TRUE(nginx.start());
    EXPECT_TRUE(pushUntil(publisher, [&] { return publisher.sentFrames() > 5; }));
    EXPECT_EQ(publisher.encodersOpened(), 1) << "the RTMP output did not join the running encoder";
    EXPECT_GE(publisher.keyframesForced(), 1) << "the RTMP session waited for a periodic keyframe";
    nginx.kill();
    EXPECT_TRUE(
        pushUntil(publisher, [&] { return publisher.state() == Publisher::State::Waiting; }));
    receiver.drain();
    const long before = receiver.pictures();
    EXPECT_TRUE(pushUntil(publisher, [&] {
        receiver.drain();
        return receiver.pictures() > before + 20;
    })) << "RTP stopped with the ingest";
    EXPECT_EQ(publisher.encodersOpened(), 1);
    publisher.stop();
    testing::internal::GetCapturedStderr();
}

TEST(PublishEncodeOnce, AnRtmpIngestThatStopsReadingHoldsUpNoRtpPicture) {
    testsupport::NginxProcess nginx;
    ASSERT_TRUE(nginx.start());
    DroppingRelay relay(nginx.rtmpPort(), std::chrono::minutes(5), 200000);
    RtpReceiver receiver;
    Publisher publisher;
    publisher.setTiming(250, 2000, 120000); // a blocked write would wait two minutes
    ASSERT_TRUE(publisher.start({"rtmp://127.0.0.1:" + std::to_string(relay.port()) + "/live/cam",
                                 50000,
                                 1,
                                 {},
                                 receiver.url()},
                                320, 240, 24, 25));
    // Noise, which no encoder can make small, until the RTMP output has sent nothing for two
    // seconds (its write hangs)...
    std::vector<unsigned char> frame(320 * 240 * 3);
    std::uint32_t noise = 12345;
    long lastSent = -1;
    auto lastChange = Clock::now();
    const auto deadline = Clock::now() + std::chrono::seconds(90);
    const auto pushNoise = [&] {
        for (unsigned char& byte : frame) {
            noise ^= noise << 13;
            noise ^= noise >> 17;
            noise ^= noise << 5;
            byte = static_cast<unsigned char>(noise);
        }
        publisher.pushFrame(frame.data(), 320, 240, 24);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        receiver.drain();
    };
    while (Clock::now() < deadline &&
           (lastSent <= 0 || Clock::now() - lastChange < std::chrono::seconds(2))) {
        pushNoise();
        if (publisher.sentFrames() != lastSent) {
            lastSent = publisher.sentFrames();
            lastChange = Clock::now();
        }
    }
    ASSERT_GT(publisher.sentFrames(), 0);
    ASSERT_EQ(publisher.state(), Publisher::State::Publishing) << "the write should be blocked";
    // ...while RTP pictures go on.
    const long before = receiver.pictures();
    for (int i = 0; i < 3000 && receiver.pictures() <= before + 25; ++i)
        pushNoise();
    EXPECT_GT(receiver.pictures(), before + 25) << "RTP waited for the blocked RTMP write";
    EXPECT_GT(publisher.droppedFrames(), 0) << "the RTMP queue is bounded";
    publisher.stop();
}

// A receiver's keyframe request (PLI) is answered with an IDR picture at once, not at the next
// periodic keyframe (here ten seconds away).
TEST(PublishEncodeOnce, AReceiversKeyframeRequestBringsAnIdrPictureAtOnce) {
    RtpReceiver receiver;
    Publisher publisher;
    ASSERT_TRUE(publisher.start({{}, 1000, 10, {}, receiver.url()}, 64, 48, 24, 25));
    ASSERT_TRUE(pushUntil(publisher, [&] {
        receiver.drain();
        return receiver.pictures() > 5;
    }));
    ASSERT_EQ(receiver.idrPictures(), std::vector<long>{1}) << "the stream starts at an IDR";
    ASSERT_TRUE(receiver.askForKeyframe());
    const long asked = receiver.pictures();
    EXPECT_TRUE(pushUntil(
        publisher,
        [&] {
            receiver.drain();
            return receiver.idrPictures().size() > 1;
        },
        20000));
    ASSERT_GE(receiver.idrPictures().size(), 2u);
    // The picture being encoded when the request came may still be the old kind; then one.
    EXPECT_LE(receiver.idrPictures()[1], asked + 3);
    EXPECT_EQ(publisher.keyframesForced(), 1);
    EXPECT_EQ(publisher.rtpStats().keyframeRequests, 1u);
    publisher.stop();
}

// An RTP output alone, or one whose URL cannot be used.
TEST(PublishEncodeOnce, OnlyNumericRtpUrlsAreSentTo) {
    Publisher publisher;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(publisher.start({{}, 1000, 1, {}, "rtp://camera.example:5004"}, 64, 48, 24, 25));
    EXPECT_FALSE(publisher.start({{}, 1000, 1, {}, {}}, 64, 48, 24, 25));
    const std::string journal = testing::internal::GetCapturedStderr();
    EXPECT_NE(journal.find("cannot send RTP to"), std::string::npos) << journal;
    EXPECT_FALSE(publisher.running());
    EXPECT_TRUE(Publisher::isRtpUrl("rtp://127.0.0.1:5004"));
    EXPECT_FALSE(Publisher::isRtpUrl("rtmp://127.0.0.1/live"));
}

// The window's side: the tray's tooltip says whether the camera is published or waits for its
// ingest server, and stopping the server stops publishing.
TEST(PublishWindow, TheTrayTipFollowsPublishingAndStoppingTheServerStopsIt) {
    testsupport::SettingsFile settings;
    testsupport::NginxProcess nginx; // not running yet
    std::ofstream(settings.path())
        << "[NETWORK]\nCONNECT_PORT=" << loopback::freePort()
        << "\n[CONFIG]\nAUTO_START=1\n[DEVICE]\nDEVICE_PATH=ormidal:test-pattern\n"
           "[VIDEO]\nWIDTH=320\nHEIGHT=240\nBITCOUNT=24\nFRAME_PER_SEC=30\n[PUBLISH]\nURL="
        << nginx.publishUrl() << "\n";
    CTarnickDlg dlg;
    ASSERT_TRUE(dlg.Create());
    const QString waiting = QString::fromStdString(
        "Tarnick: 127.0.0.1:" + std::to_string(nginx.rtmpPort()) + " への配信を待っています");
    EXPECT_TRUE(testsupport::pumpUntil([&] { return dlg.trayTip() == waiting; }, 30000))
        << dlg.trayTip().toStdString();
    ASSERT_TRUE(nginx.start());
    EXPECT_TRUE(testsupport::pumpUntil(
        [&] { return dlg.trayTip() == QStringLiteral("Tarnick: 配信中"); }, 30000))
        << dlg.trayTip().toStdString();
    EXPECT_EQ(dlg.m_publishSettings.bitrateKbps, PublishSettings::kDefaultBitrateKbps);
    EXPECT_EQ(dlg.m_publishSettings.keyframeSeconds, PublishSettings::kDefaultKeyframeSeconds);

    dlg.OnServerStop();
    EXPECT_FALSE(dlg.m_publisher.running());
    EXPECT_EQ(dlg.trayTip(), QStringLiteral("Tarnick"));
    dlg.EndDialog(IDOK);
}

} // namespace
