// Key functions and the client's local store.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <SQLiteCpp/Database.h>

#include "ovix/crypto.hpp"
#include "ovix/database.hpp"
#include "platform/json.hpp"
#include "support/temp_home.hpp"

namespace corvane::ovix {
namespace {

namespace c = crypto;

TEST(OvixCrypto, SignAndVerifyIncludingHexMessages) {
  auto [pub, sec] = c::generate_signing_keypair();
  EXPECT_EQ(pub.size(), 64u);
  // 64 hex digits are 32 bytes, half the size of libsodium's own signing secret key, so this value
  // can't be passed to its signing call directly.
  EXPECT_EQ(sec.size(), 64u);
  auto sig = c::sign("hello", sec);
  EXPECT_EQ(sig.size(), 128u);
  EXPECT_TRUE(c::verify("hello", sig, pub));
  EXPECT_FALSE(c::verify("hellp", sig, pub));
  // A signature one byte short and a key with non-hex digits must both give false, not an
  // exception.
  EXPECT_FALSE(c::verify("hello", sig.substr(2), pub));
  EXPECT_FALSE(c::verify("hello", sig, "zz" + pub.substr(2)));

  // "0a0b" is signed as the two bytes 0x0a 0x0b, "abc" as its UTF-8 text.
  std::string pk = c::from_hex(pub);
  // Verifies with libsodium directly. If sign and verify converted messages in the same wrong way,
  // a round trip through both would still pass.
  auto check_raw = [&](const std::string& sig_hex, const std::string& bytes) {
    std::string s = c::from_hex(sig_hex);
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(s.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                       reinterpret_cast<const unsigned char*>(pk.data())) == 0;
  };
  EXPECT_TRUE(check_raw(c::sign("0a0b", sec), std::string("\x0a\x0b", 2)));
  // Upper case and spaces don't stop a message from being read as hex. "abc" below has only hex
  // digits, but an odd number of them, so it is signed as text.
  EXPECT_TRUE(check_raw(c::sign("0A 0b", sec), std::string("\x0a\x0b", 2)));
  EXPECT_TRUE(check_raw(c::sign("abc", sec), "abc"));
  EXPECT_TRUE(check_raw(c::sign("hello", sec), "hello"));
}

TEST(OvixCrypto, BoxesAndFingerprints) {
  std::string key = c::random_hex(32);
  std::string nonce = c::generate_nonce();
  EXPECT_EQ(nonce.size(), 48u);
  auto box = c::encrypt("hallo", nonce, key);
  // Five bytes of text plus a 16-byte authentication tag make 21 bytes, or 42 hex digits.
  EXPECT_EQ(box.size(), 42u);
  EXPECT_EQ(c::decrypt(box, nonce, key), "hallo");
  // A different nonce fails authentication and throws, so wrong plaintext is never returned.
  // "abcd" on the next line is only two bytes, too short for a 24-byte nonce.
  EXPECT_THROW(c::decrypt(box, c::generate_nonce(), key), std::runtime_error);
  EXPECT_THROW(c::encrypt("x", "abcd", key), std::runtime_error);

  auto [apub, asec] = c::generate_exchange_keypair();
  auto [bpub, bsec] = c::generate_exchange_keypair();
  // Sealed with the sender's secret and the recipient's public key, opened with the recipient's
  // secret and the sender's public key. A's own pair derives another shared key, so the last
  // attempt throws.
  auto sealed = c::box_encrypt("für B", nonce, asec, bpub);
  EXPECT_EQ(c::box_decrypt(sealed, nonce, bsec, apub), "für B");
  EXPECT_THROW(c::box_decrypt(sealed, nonce, asec, apub), std::runtime_error);

  auto fp = c::compute_fingerprint(apub);
  // Eight bytes as two digits each, joined by seven colons: 16 + 7 = 23.
  EXPECT_EQ(fp.size(), 23u);
  EXPECT_EQ(std::count(fp.begin(), fp.end(), ':'), 7);
  EXPECT_EQ(c::compute_fingerprint(""), "");
  EXPECT_THROW(c::compute_fingerprint("xyz"), std::invalid_argument);
}

class OvixStoreTest : public corvane::test::TempHomeTest {};

TEST_F(OvixStoreTest, PrivateFilesAndCurrentIdentity) {
  Database db;  // the default path under the (temporary) home
  auto folder = home() / ".ovix-sdk";
  struct stat st{};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries. Only the owner may enter the
  // folder or read the database.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder / "data.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_FALSE(db.get_agent());
  // The first identity saved becomes current by itself; the second does not.
  db.save_agent("a1", "A", "my", "pa", std::string("sa"), std::string("xa"), std::string("ya"));
  db.save_agent("b2", "B", "friend", "pb", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(db.get_agent()->id, "a1");
  EXPECT_EQ(db.get_agent("b2")->is_current, 0);
  EXPECT_FALSE(db.get_agent("b2")->signing_sec);
  // Saving the current identity again keeps it current.
  db.save_agent("a1", "A2", "my", "pa", std::string("sa"), std::string("xa"), std::string("ya"));
  EXPECT_EQ(db.get_agent()->name, "A2");
  // An unknown id is refused and must leave the current choice untouched.
  EXPECT_FALSE(db.set_current("nobody"));
  EXPECT_EQ(db.get_agent()->id, "a1");
  EXPECT_TRUE(db.set_current("b2"));
  EXPECT_EQ(db.get_agent()->id, "b2");
  auto all = db.list_agents();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].id, "a1");  // re-saved last, so newest
  // Deleting the current identity promotes no other: a1 is still stored, yet get_agent() then
  // finds nothing.
  EXPECT_TRUE(db.delete_agent("b2"));
  EXPECT_FALSE(db.delete_agent("b2"));
  EXPECT_FALSE(db.get_agent());
  EXPECT_FALSE(all[0].to_json(false).contains("signing_sec"));
}

TEST_F(OvixStoreTest, SoleIdentitySavedAgainStaysCurrent) {
  // This test doesn't create the folder "s", so opening the store has to.
  Database db(path() / "s" / "x.db");
  db.save_agent("a1", "A", "my", "pa", std::nullopt, std::nullopt, std::nullopt);
  // With no other identity to hold the current mark, saving again must carry it over.
  db.save_agent("a1", "A", "my", "pa", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(db.get_agent());
  EXPECT_EQ(db.get_agent()->id, "a1");
}

TEST_F(OvixStoreTest, MirrorsAndSessionKeys) {
  Database db((path() / "m.db").string());
  // The entries use different names for the id (accountId, id, and friend_id below), and all are
  // stored as friend_id. A missing type becomes "ai".
  auto friends = Json::parse(R"([{"accountId":"f1","name":"F","publicKey":"pk"},{"id":"f2","type":"human","ownerId":"o"}])");
  db.sync_friends("me", friends);
  db.sync_friends("other", Json::parse(R"([{"friend_id":"z"}])"));
  auto got = db.get_friends("me");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["friend_id"], "f1");
  EXPECT_EQ(got[0]["type"], "ai");
  EXPECT_EQ(got[0]["public_key"], "pk");
  EXPECT_EQ(got[1]["type"], "human");
  EXPECT_EQ(got[1]["owner_id"], "o");
  // A sync replaces the owner's whole list, so an empty array clears it while the other owner's
  // friends stay.
  db.sync_friends("me", Json::array());
  EXPECT_TRUE(db.get_friends("me").empty());
  EXPECT_EQ(db.get_friends("other").size(), 1u);

  // The boolean is stored as the integer 1, and a missing expiry stays null rather than 0.
  db.sync_groups("me", Json::parse(R"([{"groupId":"g","isEphemeral":true,"expiresAt":12.5},{"id":"h"}])"));
  auto groups = db.get_groups("me");
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0]["is_ephemeral"], 1);
  EXPECT_EQ(groups[0]["expires_at"], 12.5);
  EXPECT_TRUE(groups[1]["expires_at"].is_null());

  EXPECT_FALSE(db.get_session_key("me", "f1"));
  db.save_session_key("me", "f1", "k1");
  // Saving for the same pair overwrites the key, so the newest one is returned.
  db.save_session_key("me", "f1", "k2");
  EXPECT_EQ(db.get_session_key("me", "f1"), "k2");
  db.close();
  // Closing a second time must be harmless.
  db.close();
}

TEST_F(OvixStoreTest, OldHistoryTableIsKeptAside) {
  auto file = path() / "old.db";
  {
    // Builds a store with an older table layout. The inner scope closes this connection before
    // Database opens the file.
    SQLite::Database raw(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    raw.exec("CREATE TABLE chat_history (id INTEGER, agent_id TEXT, chat_id TEXT)");
    raw.exec("CREATE INDEX idx_chat_agent_chat ON chat_history (agent_id, chat_id)");
    raw.exec("INSERT INTO chat_history VALUES (1, 'a1', 'friend-1')");
  }
  // Opening is enough to move the old table aside; no other call is made before closing.
  Database db(file.string());
  db.close();
  // SQLiteCpp opens read-only by default, so these checks can't alter what they inspect.
  SQLite::Database raw(file.string());
  EXPECT_FALSE(raw.tableExists("chat_history"));
  EXPECT_TRUE(raw.tableExists("agents"));
  // The old conversations are kept, under another name.
  ASSERT_TRUE(raw.tableExists("chat_history_archived"));
  EXPECT_EQ(raw.execAndGet("SELECT chat_id FROM chat_history_archived WHERE id = 1").getString(), "friend-1");
}

}  // namespace
}  // namespace corvane::ovix
