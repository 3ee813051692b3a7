#include "desktop/linux/webrtc/peer_sdp.h"

#include <gtest/gtest.h>

#include <limits>

#include "desktop/linux/webrtc/peer_video_policy.h"

namespace vela {
namespace {

// The shape webrtcbin 1.22 writes: the track named after its transceiver.
constexpr const char* kOffer =
    "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE video0 application1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=sendonly\r\na=ssrc:42 msid:user1 webrtctransceiver0\r\n"
    "a=ssrc:42 cname:x\r\na=mid:video0\r\na=msid:user1 webrtctransceiver0\r\n"
    "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:application1\r\na=sctp-port:5000\r\n";

TEST(PeerSDP, VideoTrackIsAnnouncedWithTheDesignedIds) {
  const auto sdp = PeerSDP::announceVideoTrack(kOffer, "vela-desktop", "screen0");
  EXPECT_NE(sdp.find("a=msid:vela-desktop screen0\r\n"), std::string::npos);
  EXPECT_NE(sdp.find("a=ssrc:42 msid:vela-desktop screen0\r\n"), std::string::npos);
  EXPECT_NE(sdp.find("a=ssrc:42 cname:x\r\n"), std::string::npos);
  EXPECT_EQ(sdp.find("webrtctransceiver0"), std::string::npos);
  EXPECT_NE(sdp.find("m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:application1\r\n"), std::string::npos);

  // A video section without any msid gets one right after its mid; other media none.
  const auto added = PeerSDP::announceVideoTrack(
      "v=0\nm=video 9 RTP/AVP 96\na=mid:v\na=sendonly\nm=application 9 X\na=mid:d\n", "s", "t");
  EXPECT_EQ(added, "v=0\r\nm=video 9 RTP/AVP 96\r\na=mid:v\r\na=msid:s t\r\na=sendonly\r\nm=application 9 X\r\na=mid:d\r\n");
}

TEST(PeerSDP, MidsFollowTheMediaSections) {
  EXPECT_EQ(PeerSDP::mids(kOffer), (std::vector<std::string>{"video0", "application1"}));
  EXPECT_EQ(PeerSDP::mids("v=0\r\na=mid:ignored\r\nm=video 9 X\r\nm=audio 9 X\r\na=mid:a\r\n"),
            (std::vector<std::string>{"", "a"}));
}

TEST(PeerSDP, ShapeChecksRejectWhatIsNotSdpOrACandidate) {
  EXPECT_TRUE(PeerSDP::plausibleDescription(kOffer));
  EXPECT_FALSE(PeerSDP::plausibleDescription(""));
  EXPECT_FALSE(PeerSDP::plausibleDescription("not sdp at all"));
  EXPECT_FALSE(PeerSDP::plausibleDescription("v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\n"));  // no media
  EXPECT_FALSE(PeerSDP::plausibleDescription("o=-\r\nv=0\r\nm=video 9 X\r\n"));       // version not first

  // A bare "candidate:" and one with a line appended are the peer's hostile-signalling test's.
  EXPECT_TRUE(PeerSDP::plausibleCandidate("a=candidate:1 1 UDP 2015363327 127.0.0.1 35071 typ host"));
  EXPECT_FALSE(PeerSDP::plausibleCandidate("1 1 UDP 2015363327 127.0.0.1 35071 typ host"));
}

TEST(PeerSDP, IceServerUrlsTakeWebrtcbinsForms) {
  EXPECT_EQ(PeerSDP::stunServer("stun:stun.example.net:3478"), "stun://stun.example.net:3478");
  EXPECT_EQ(PeerSDP::stunServer("stun://stun.example.net"), "stun://stun.example.net");
  EXPECT_EQ(PeerSDP::stunServer("stun:"), std::nullopt);
  EXPECT_EQ(PeerSDP::stunServer("turn:turn.example.net"), std::nullopt);

  EXPECT_EQ(PeerSDP::turnServer("turn:turn.example.net:3478?transport=udp", "op@vela", "p:w/d"),
            "turn://op%40vela:p%3Aw%2Fd@turn.example.net:3478?transport=udp");
  EXPECT_EQ(PeerSDP::turnServer("turns:turn.example.net:5349", std::nullopt, std::nullopt),
            "turns://turn.example.net:5349");
  EXPECT_EQ(PeerSDP::turnServer("turn:user@evil.example", "u", "p"), std::nullopt);
  EXPECT_EQ(PeerSDP::turnServer("stun:stun.example.net", "u", "p"), std::nullopt);
}

TEST(PeerVideoPolicy, BitrateCapScalesWithPixelRateAboveTheFloor) {
  // The usual sizes are the live encoder's test (gst_webrtc_peer_test); these are what a
  // hostile resolution message can ask for.
  EXPECT_EQ(PeerVideoPolicy::bitrateCap(1920, 1080, -30), 2'000'000);
  EXPECT_EQ(PeerVideoPolicy::bitrateCap(7680, 4320, 60), 199'065'600);
  // The largest requests saturate instead of overflowing (UBSan would stop here).
  constexpr int kMax = std::numeric_limits<int>::max();
  EXPECT_EQ(PeerVideoPolicy::bitrateCap(kMax, kMax, kMax), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(PeerVideoPolicy::bitrateCap(kMax, kMax, -kMax), 2'000'000);
}

}  // namespace
}  // namespace vela
