// The publisher alone: its bounded queue, its URL check, a stop that does not wait for a hung
// network, and frames published to a real nginx read back by ffprobe and ffmpeg.
#include "NginxProcess.h"
#include "PublishedMedia.h"
#include "TestSupport.h"
#include "loopback.h"

#include "publish/FrameSlots.h"
#include "publish/Publisher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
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
    queue.push(frameOf(4, 1).data(), 4, 1);
    queue.push(frameOf(4, 2).data(), 4, 2);
    queue.discardQueued();
    EXPECT_EQ(queue.take(0), -1);
    EXPECT_EQ(queue.dropped(), 0);
}

TEST(PublishQueue, AConsumerWaitingForAFrameWakesWhenOneArrivesOrWhenWoken) {
    FrameSlots queue;
    queue.reset(4, 3);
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
    EXPECT_FALSE(publisher.start({"http://127.0.0.1/live", 2500, 1}, 64, 48, 24, 30));
    EXPECT_FALSE(publisher.running());
    EXPECT_EQ(publisher.state(), Publisher::State::Off);
    EXPECT_FALSE(publisher.start({"rtmp://127.0.0.1/live", 2500, 1}, 64, 48, 16, 30))
        << "16-bit pictures";
}

TEST(Publisher, TheJournalShowsNoStreamKeyAndNoCredentials) {
    EXPECT_EQ(Publisher::displayUrl("rtmp://127.0.0.1:1935/live/camera"),
              "rtmp://127.0.0.1:1935/live/camera");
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
        {"rtmp://127.0.0.1:" + std::to_string(port) + "/live/camera", 2500, 1}, 64, 48, 24, 30));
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
        {"rtmp://127.0.0.1:" + std::to_string(port) + "/live/camera", 2500, 1}, 64, 48, 24, 30));
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (publisher.state() != Publisher::State::Waiting && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(publisher.state(), Publisher::State::Waiting);
    EXPECT_EQ(publisher.sessions(), 0);
    publisher.stop();
    ::close(silent);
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
    ASSERT_TRUE(publisher.start({nginx.publishUrl(name), 1000, 1}, width, height, bitCount, 25));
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
