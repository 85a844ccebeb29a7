/*
 * Checks the tray in two halves: the drawn icon, pixel by pixel and through a PNG written and read
 * back, and then the controller behind the menu. In the second half TrayTest wires a SystemTray to
 * a fake host, facility and opener; a test sets flags on the fakes, calls the tray and compares
 * what was recorded. facility_.last is null until run_with_tray() or create_tray_icon() has made
 * an icon, so one of them comes before any look at the notes. The latter leaves no start-up note,
 * so the expected lists hold just what the calls under test sent.
 */
#include "app/tray.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "app/platform_open.hpp"
#include "core/version.hpp"
#include "platform/fs.hpp"
#include "support/temp_home.hpp"
#include "tray_fakes.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using testing_fakes::FakeFacility;

// ---- the picture --------------------------------------------------------------------

fs::path fixtures_dir() {
  // __FILE__ can be relative, depending on how the compiler was called. It is then tried against
  // the working directory, the program's folder and that folder's parent, and the first that holds
  // tray_icon.png wins. With no match the relative path goes back, and the test reports the
  // fixture as missing.
  const fs::path rel = fs::path(__FILE__).parent_path() / "fixtures";
  if (rel.is_absolute()) return rel;
  std::error_code ec;
  for (const fs::path& base : {fs::current_path(ec), core::program_dir(), core::program_dir().parent_path()}) {
    if (fs::exists(base / rel / "tray_icon.png", ec)) return fs::canonical(base / rel, ec);
  }
  return rel;
}

// Reads what encode_png writes: 8-bit RGBA, filter 0 rows, one IDAT.
std::optional<IconImage> decode_png(const std::string& png) {
  // PNG numbers are big-endian. Each byte goes through uint8_t first, because a signed char of
  // 0x80 or more would otherwise widen to a negative number and fill the upper bits.
  auto u32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
  };
  if (png.size() < 8 || png.compare(0, 8, std::string("\x89PNG\r\n\x1a\n", 8)) != 0) return std::nullopt;
  int w = 0, h = 0;
  std::string idat;
  // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte checksum, so even an empty
  // one takes 12 bytes. IHDR holds 13 bytes of data, so the chunk after it starts at 8 + 12 + 13 =
  // 33.
  for (std::size_t at = 8; at + 12 <= png.size();) {
    std::uint32_t len = u32(at);
    std::string type = png.substr(at + 4, 4);
    std::string data = png.substr(at + 8, len);
    // The checksum covers the type and the data but not the length, hence the start at +4 and the
    // len + 4 bytes.
    if (crc32(0, reinterpret_cast<const Bytef*>(png.data() + at + 4), len + 4) != u32(at + 8 + len)) return std::nullopt;
    if (type == "IHDR") {
      w = static_cast<int>(u32(at + 8));
      h = static_cast<int>(u32(at + 12));
      // Bit depth 8 and colour type 6 mean four bytes per pixel, which the row arithmetic below
      // relies on.
      if (data[8] != 8 || data[9] != 6) return std::nullopt;
    } else if (type == "IDAT") {
      idat += data;
    }
    at += 12 + len;
  }
  // Each row has one filter byte before its pixels: for 64 by 64 that is (64 * 4 + 1) * 64 = 16448
  // bytes.
  std::string raw(static_cast<std::size_t>(w * 4 + 1) * h, '\0');
  uLongf size = raw.size();
  // uncompress() writes the length it produced back into size. The comparison is needed because a
  // stream that ends early still gives Z_OK and would leave the last rows zero.
  if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &size, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) !=
          Z_OK ||
      size != raw.size())
    return std::nullopt;
  IconImage img(w, h);
  for (int y = 0; y < h; ++y) {
    const std::size_t row = static_cast<std::size_t>(y) * (w * 4 + 1);
    // Any other filter stores a row as differences from its neighbours, which this reader does not
    // undo, so the bytes could not be taken as colours.
    if (raw[row] != 0) return std::nullopt;
    for (int x = 0; x < w; ++x) {
      const char* p = &raw[row + 1 + x * 4];
      img.set(x, y, Rgba{std::uint8_t(p[0]), std::uint8_t(p[1]), std::uint8_t(p[2]), std::uint8_t(p[3])});
    }
  }
  return img;
}

TEST(TrayIconPicture, ColoursParseAndLighten) {
  // Each channel moves the given share of its way to 255 and is cut down, not rounded: 0x90 is
  // 144, 144 + 111 * 0.15 = 160.65, which gives 160 or a0.
  EXPECT_EQ(lighten_color("#4A90D9", 0.15), "#65a0de");
  EXPECT_EQ(lighten_color("#ffffff", 0.5), "#ffffff");
  EXPECT_EQ(lighten_color("#000000", 1.0), "#ffffff");
  // The short form doubles each digit, so 3 becomes 0x33.
  EXPECT_EQ(parse_color("#333"), (Rgba{0x33, 0x33, 0x33, 255}));
  EXPECT_EQ(parse_color("white"), (Rgba{255, 255, 255, 255}));
  EXPECT_EQ(parse_color("#4a90D9"), (Rgba{0x4a, 0x90, 0xd9, 255}));
  EXPECT_FALSE(parse_color("4A90D9"));
  EXPECT_FALSE(parse_color("#12345"));
  // An unreadable colour gives an empty result from parse_color() but an exception from
  // lighten_color(), which has no empty value to return.
  EXPECT_THROW(lighten_color("teal", 0.1), std::invalid_argument);
}

TEST(TrayIconPicture, ShapesLandOnTheirPixels) {
  const IconImage img = draw_tray_icon();
  const Rgba clear{}, main{0x4a, 0x90, 0xd9, 255}, face{0x65, 0xa0, 0xde, 255}, white{255, 255, 255, 255},
      pupil{0x33, 0x33, 0x33, 255};
  struct Probe {
    int x, y;
    Rgba want;
    const char* what;
  };
  // Many probes sit on both sides of an edge, so a shape that is off by a pixel or has lost its
  // round corner fails by name. The picture is not symmetric: the left ear reaches column 0, while
  // the right one ends at column 62 and leaves 63 clear.
  const std::vector<Probe> probes{
      {0, 0, clear, "top-left corner"},         {63, 63, clear, "bottom-right corner"},
      {2, 2, clear, "outside the head's round corner"}, {32, 4, main, "head above the face"},
      {32, 1, main, "antenna tip"},             {25, 0, clear, "beside the antenna tip"},
      {6, 12, main, "head around the face's round corner"}, {10, 50, face, "face"},
      {17, 28, white, "left eye white"},        {20, 29, pupil, "left pupil"},
      {22, 25, white, "left glint"},            {40, 29, pupil, "right pupil"},
      {42, 25, white, "right glint"},           {37, 28, white, "right eye white"},
      {32, 40, white, "mouth"},                 {24, 38, face, "mouth's round corner"},
      {0, 30, main, "left ear"},                {62, 30, main, "right ear"},
      {63, 30, clear, "right of the right ear"}, {0, 24, clear, "left ear's round corner"},
  };
  for (const auto& p : probes) EXPECT_EQ(img.at(p.x, p.y), p.want) << p.what << " at " << p.x << "," << p.y;
}

TEST(TrayIconPicture, MatchesTheReferenceImage) {
  const IconImage img = draw_tray_icon();
  auto reference = platform::fs::read_file(fixtures_dir() / "tray_icon.png");
  ASSERT_TRUE(reference) << "missing fixture " << (fixtures_dir() / "tray_icon.png");
  auto want = decode_png(*reference);
  ASSERT_TRUE(want);
  // The size must be settled before the loop, which reads the reference at fixed coordinates up to
  // 63.
  ASSERT_EQ(want->width(), 64);
  ASSERT_EQ(want->height(), 64);
  // Counting gives one failure with the number of wrong pixels instead of up to 4096 separate
  // messages.
  int differing = 0;
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) differing += img.at(x, y) == want->at(x, y) ? 0 : 1;
  EXPECT_EQ(differing, 0);

  // Our own encoding reads back to the same pixels.
  auto round_trip = decode_png(encode_png(img));
  ASSERT_TRUE(round_trip);
  EXPECT_EQ(round_trip->rgba(), img.rgba());
}

TEST(TrayIconPicture, CacheDrawsEachColourOnce) {
  IconCache cache;
  auto a = cache.get("#4A90D9");
  auto b = cache.get("#4A90D9");
  // Comparing addresses shows that the second call returned the stored image, where comparing
  // pixels would also pass for a fresh drawing.
  EXPECT_EQ(a.get(), b.get());
  auto red = cache.get("#cc0000");
  EXPECT_NE(red.get(), a.get());
  EXPECT_EQ(cache.size(), 2u);
  // This pixel belongs to the head, so it carries the colour asked for and shows that the cached
  // images differ in more than their key.
  EXPECT_EQ(red->at(32, 4), (Rgba{0xcc, 0, 0, 255}));
}

// ---- the controller ------------------------------------------------------------------

class FakeHost : public TrayHost {
 public:
  bool is_running() const override { return running; }
  void quit() override { running = false; }
  bool service_running() const override { return service; }
  // The three requests are only counted and leave the service flag alone, so a test can tell a
  // request from its effect.
  void request_start() override { ++starts; }
  void request_stop() override { ++stops; }
  void request_restart() override { ++restarts; }
  bool show_notifications() const override { return notifications; }
  bool auto_start_configured() const override { return auto_start; }
  fs::path data_dir() const override { return data; }
  fs::path logs_dir() const override { return logs; }
  bool web_client_installed() const override { return client; }
  std::vector<std::string> status_lines() override {
    if (status_failure) throw std::runtime_error("stats unavailable");
    return lines;
  }

  // Atomic because the icon runs on a thread other than the test's. The paths and lines below are
  // plain, so set them while no other thread can be reading them.
  std::atomic<bool> running{true}, service{true}, notifications{true}, auto_start{false}, status_failure{false},
      client{true};
  std::atomic<int> starts{0}, stops{0}, restarts{0};
  fs::path data, logs;
  std::vector<std::string> lines;
};

// A Linux system with no environment variables and no files, whose one findable program is
// termux-open-url, and that only while termux is set. Nothing is launched: folders end up in
// spawned and web pages in opened.
class TrayTestOpener : public OpenerPlatform {
 public:
  std::string os() const override { return "linux"; }
  std::optional<std::string> getenv(const std::string&) const override { return std::nullopt; }
  std::optional<fs::path> which(const std::string& name) const override {
    if (name == "termux-open-url" && termux) return fs::path("/usr/bin/termux-open-url");
    return std::nullopt;
  }
  bool is_file(const fs::path&) const override { return false; }
  std::optional<std::string> read_head(const fs::path&, std::size_t) const override { return std::nullopt; }
  bool spawn(const std::vector<std::string>& argv, bool new_session) override {
    spawned.push_back(argv);
    // Grows in step with spawned, so the same index describes the same child.
    sessions.push_back(new_session);
    return true;
  }
  void open_default(const std::string& url) override { opened.push_back(url); }

  bool termux = false;
  std::vector<std::vector<std::string>> spawned;
  std::vector<bool> sessions;
  std::vector<std::string> opened;
};

class TrayTest : public ::testing::Test {
 protected:
  TrayTest() {
    host_.data = dir_.path() / "data";
    host_.logs = dir_.path() / "logs";
    fs::create_directories(host_.data);
    fs::create_directories(host_.logs);
  }
  // The tray gets bare pointers to the fixture's members, so it must not outlive the fixture; the
  // tests keep it in a local variable, which goes first.
  std::unique_ptr<SystemTray> make() {
    SystemTray::Options o;
    o.host = &host_;
    o.facility = &facility_;
    o.opener = &opener_;
    // Records the wish without changing host_.auto_start, which AutostartToggle depends on.
    o.set_auto_start = [this](bool enable) { autostart_calls_.push_back(enable); };
    o.web_port = 9100;
    o.version = "1.4.0";
    return std::make_unique<SystemTray>(o);
  }

  corvane::test::TempDir dir_;
  FakeHost host_;
  FakeFacility facility_;
  TrayTestOpener opener_;
  std::vector<bool> autostart_calls_;
};

// Gives the menu as a user would see it. Hidden entries are dropped, so a position in this list
// need not be the same position in the menu itself.
std::vector<std::string> labels(const std::vector<TrayMenuItem>& menu) {
  std::vector<std::string> out;
  for (const auto& m : menu) {
    if (!m.shown()) continue;
    out.push_back(m.separator ? "---" : m.label());
  }
  return out;
}

TEST_F(TrayTest, MenuFollowsTheApplicationsFlags) {
  auto tray = make();
  auto menu = tray->build_menu();
  EXPECT_EQ(labels(menu), (std::vector<std::string>{"Corvane - Running", "---", "Open Chat UI", "Open Admin Panel",
                                                    "Show Status", "---", "Open Workspace", "Open Logs", "Open Config",
                                                    "---", "Auto-start on Boot", "---", "Stop Service",
                                                    "Restart Service", "---", "Exit"}));
  EXPECT_FALSE(menu[0].enabled());
  int defaults = 0;
  for (const auto& m : menu) defaults += m.is_default ? 1 : 0;
  EXPECT_EQ(defaults, 1);
  EXPECT_TRUE(menu[2].is_default);

  // The menu is deliberately not rebuilt here: the entries made earlier have to swap "Stop
  // Service" for "Start Service" by asking the host again.
  host_.running = false;
  host_.service = false;
  auto l = labels(menu);  // evaluated anew each time it is shown
  EXPECT_EQ(l[0], "Corvane - Stopped");
  EXPECT_NE(std::find(l.begin(), l.end(), "Start Service"), l.end());
  EXPECT_EQ(std::find(l.begin(), l.end(), "Stop Service"), l.end());
  EXPECT_FALSE(menu[10].checked());
}

TEST_F(TrayTest, RunsOnItsOwnThreadUntilExit) {
  auto tray = make();
  ASSERT_TRUE(tray->run_with_tray());
  ASSERT_NE(facility_.last, nullptr);
  // The fake's run() blocks until it is stopped, so seeing it run after run_with_tray() has
  // returned proves that it has a thread of its own.
  EXPECT_TRUE(facility_.last->wait_running());
  EXPECT_EQ(facility_.name, "corvane");
  EXPECT_EQ(facility_.title, "Corvane v1.4.0");
  EXPECT_EQ(facility_.image_pixel, (Rgba{0x4a, 0x90, 0xd9, 255}));
  EXPECT_EQ(facility_.last->notes(), (std::vector<std::pair<std::string, std::string>>{
                                         {"Corvane Started", "v1.4.0 | Port: 9100"}}));

  tray->exit();
  EXPECT_FALSE(host_.running);
  // Reads the icon after exit(), which therefore has to stop it without destroying it.
  EXPECT_TRUE(facility_.last->stopped());
}

TEST_F(TrayTest, NoTrayFacilityMeansNoIcon) {
  NullTrayFacility none;
  // Built by hand because make() wires in the fake facility, which does supply an icon.
  SystemTray::Options o;
  o.host = &host_;
  o.facility = &none;
  o.opener = &opener_;
  o.version = "1.0.0";
  SystemTray tray(o);
  EXPECT_FALSE(tray.run_with_tray());
  EXPECT_FALSE(tray.has_icon());
  tray.notify("Corvane", "nobody sees this");  // and nothing fails
  tray.stop();
}

TEST_F(TrayTest, NotificationsCanBeSwitchedOff) {
  auto tray = make();
  ASSERT_TRUE(tray->create_tray_icon());
  // Switched off after the icon exists, so the tray has to ask the host when it notifies. The
  // requests themselves must still arrive.
  host_.notifications = false;
  tray->restart_service();
  tray->stop_service();
  EXPECT_TRUE(facility_.last->notes().empty());
  EXPECT_EQ(host_.restarts, 1);
  EXPECT_EQ(host_.stops, 1);
}

TEST_F(TrayTest, ServiceRequestsOnlyRaiseFlags) {
  auto tray = make();
  ASSERT_TRUE(tray->create_tray_icon());
  tray->stop_service();
  tray->start_service();
  tray->restart_service();
  EXPECT_EQ(host_.stops, 1);
  EXPECT_EQ(host_.starts, 1);
  EXPECT_EQ(host_.restarts, 1);
  // The three calls together give two menu updates and a single note, the one about restarting.
  EXPECT_EQ(facility_.last->menu_updates(), 2);
  EXPECT_EQ(facility_.last->notes(), (std::vector<std::pair<std::string, std::string>>{
                                         {"Corvane", "Restarting and reloading config..."}}));
  EXPECT_TRUE(host_.service) << "only the main loop changes the service flag";
}

TEST_F(TrayTest, StatusNotification) {
  auto tray = make();
  ASSERT_TRUE(tray->create_tray_icon());
  // No lines yet, so the stock sentence is shown. Later the lines are joined with line breaks, and
  // an exception from the host becomes a note instead of leaving show_status().
  tray->show_status();
  host_.lines = {"Memory: 12", "Queue: 1 running, 2 pending"};
  tray->show_status();
  host_.status_failure = true;
  tray->show_status();
  EXPECT_EQ(facility_.last->notes(), (std::vector<std::pair<std::string, std::string>>{
                                         {"Corvane Status", "System running normally"},
                                         {"Corvane Status", "Memory: 12\nQueue: 1 running, 2 pending"},
                                         {"Corvane", "Failed to get status: stats unavailable"}}));
}

TEST_F(TrayTest, FoldersAndPages) {
  auto tray = make();
  ASSERT_TRUE(tray->create_tray_icon());
  tray->open_workspace();
  // The fixture creates just the data and logs folders, so open_workspace() must have made this
  // one.
  EXPECT_TRUE(fs::is_directory(host_.data / "agents" / "1" / "workspace"));
  tray->open_config();
  // Set between the calls, so the first two folders go to xdg-open and the third to
  // termux-open-url, which is also the one started in a new session.
  opener_.termux = true;
  tray->open_logs();
  EXPECT_EQ(opener_.spawned, (std::vector<std::vector<std::string>>{
                                 {"xdg-open", (host_.data / "agents" / "1" / "workspace").string()},
                                 {"xdg-open", host_.data.string()},
                                 {"termux-open-url", host_.logs.string()},
                             }));
  EXPECT_EQ(opener_.sessions, (std::vector<bool>{false, false, true}));

  // A deleted logs folder: a notification and no child process.
  opener_.spawned.clear();
  fs::remove_all(host_.logs);
  tray->open_logs();
  EXPECT_TRUE(opener_.spawned.empty());
  EXPECT_EQ(facility_.last->notes().back(),
            (std::pair<std::string, std::string>{"Corvane", "Path does not exist: " + host_.logs.string()}));

  opener_.termux = false;
  tray->open_chat();
  tray->open_admin();
  EXPECT_EQ(opener_.opened, (std::vector<std::string>{"http://127.0.0.1:9100/ui/chat/chat_container.html",
                                                      "http://127.0.0.1:9100/ui/"}));
}

// Without a web client the pages under /ui/ answer 404: the menu offers the
// API's address instead, and the page entries open nothing.
TEST_F(TrayTest, WithoutAWebClientTheMenuShowsTheApi) {
  host_.client = false;
  auto tray = make();
  ASSERT_TRUE(tray->create_tray_icon());
  auto menu = tray->build_menu();
  EXPECT_EQ(labels(menu), (std::vector<std::string>{"Corvane - Running", "---",
                                                    "Show API Address (no web client installed)", "Show Status", "---",
                                                    "Open Workspace", "Open Logs", "Open Config", "---",
                                                    "Auto-start on Boot", "---", "Stop Service", "Restart Service", "---",
                                                    "Exit"}));
  tray->open_chat();
  tray->open_admin();
  EXPECT_TRUE(opener_.opened.empty());
  // Stops the test here if there is no note, since back() on an empty vector is undefined.
  ASSERT_FALSE(facility_.last->notes().empty());
  EXPECT_NE(facility_.last->notes().back().second.find("http://127.0.0.1:9100/api/"), std::string::npos)
      << facility_.last->notes().back().second;

  // A client installed later brings the page entries back.
  host_.client = true;
  // The old menu is read again, so the entry for the API's address must give way to the chat entry
  // without a rebuild.
  EXPECT_EQ(labels(menu)[2], "Open Chat UI");
}

TEST_F(TrayTest, AutostartToggle) {
  host_.auto_start = true;
  auto tray = make();
  ASSERT_TRUE(tray->create_tray_icon());
  EXPECT_TRUE(tray->autostart_enabled());
  tray->toggle_autostart();
  tray->toggle_autostart();
  // The host's flag stays true throughout, so a tray that asked it before every toggle would send
  // false twice. Getting false and then true shows that the tray remembers its own last choice.
  EXPECT_EQ(autostart_calls_, (std::vector<bool>{false, true}));
  EXPECT_TRUE(tray->autostart_enabled());
  EXPECT_EQ(facility_.last->notes(), (std::vector<std::pair<std::string, std::string>>{
                                         {"Corvane", "Auto-start on boot disabled"},
                                         {"Corvane", "Auto-start on boot enabled"}}));
  EXPECT_EQ(facility_.last->menu_updates(), 2);
}

}  // namespace
}  // namespace corvane::app
