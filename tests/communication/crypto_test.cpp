// Keys, sealing, signatures, the signing input, messages and the peer file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "communication/crypto.hpp"
#include "communication/message.hpp"
#include "communication/peers.hpp"
#include "platform/base64.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "support/temp_home.hpp"

namespace corvane::communication {
namespace {

// Checks the key, sealing, signing, message and peer-store code in two ways: fixed inputs with
// known results, and round trips in which a changed byte, field or key must make the operation
// fail. Where keys are freshly generated, results are compared with each other, since their values
// differ on every run. The message tests go from the exact signing text to signatures over it,
// then to the dictionary form. The peer tests write through a store and then look at the file
// itself or read it back through a second store. Each test makes its own keys, clock and
// directory, so they can run in any order.
std::string hx(const char* h) { return from_hex(h); }

TEST(CommCrypto, KnownVectors) {
  // RFC 8032 test 1 (empty message).
  std::string seed = hx("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  std::string pub = hx("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(ed25519_public_from_seed(seed), pub);
  // Ed25519 signatures are deterministic: the same seed and message give the same 64 bytes, so a
  // constant can be compared.
  EXPECT_EQ(to_hex(sign(seed, "")),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0"
            "595bbe24655141438e7a100b");
  // RFC 7748 section 6.1.
  std::string a = hx("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  std::string b_pub = hx("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  EXPECT_EQ(to_hex(x25519_key_exchange(a, b_pub)), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(to_hex(x25519_public_from_private(a)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // HKDF-SHA256, zero salt, label as info.
  std::string ikm;
  // The input is the 32 bytes 0x00 to 0x1f, as long as an X25519 shared secret.
  for (int i = 0; i < 32; ++i) ikm.push_back(static_cast<char>(i));
  EXPECT_EQ(to_hex(derive_shared_key(ikm)), "8354b5e6abdae412b4ea53911513203a337a7a346125f57ad40c5ed8b3f0ee1f");
  // Agent id: first 16 hex digits of SHA-256 of the raw key.
  EXPECT_EQ(generate_agent_id(pub), to_hex(sha256(pub)).substr(0, 16));
  EXPECT_EQ(generate_agent_id(pub).size(), 16u);
}

// Two routes must meet at one X25519 public key: from the seed through the converted private key,
// and straight from the Ed25519 public key. If they differed, two sides using different routes
// would derive different secrets.
TEST(CommCrypto, EdwardsToMontgomeryAgree) {
  for (int i = 0; i < 5; ++i) {
    auto [seed, pub] = generate_ed25519_keypair();
    EXPECT_EQ(x25519_public_from_private(ed25519_to_x25519_private(seed)), ed25519_to_x25519_public(pub));
  }
  auto [a_priv, a_pub] = generate_x25519_keypair();
  auto [b_priv, b_pub] = generate_x25519_keypair();
  EXPECT_EQ(x25519_key_exchange(a_priv, b_pub), x25519_key_exchange(b_priv, a_pub));
  // An all-zero public key yields the all-zero secret, which is refused.
  EXPECT_THROW(x25519_key_exchange(a_priv, std::string(32, '\0')), CryptoError);
}

TEST(CommCrypto, SealingAndTampering) {
  std::string key = random_bytes(32);
  std::string env = encrypt_message(key, Json::object());
  EXPECT_EQ(decrypt_message(key, env), Json::object());
  std::string sealed = platform::base64::decode(env).value();
  // The empty object is sealed as the 2 bytes "{}", so the decoded envelope must have 30 bytes;
  // the fixed 28 are the nonce and tag.
  EXPECT_EQ(sealed.size(), std::string("{}").size() + 28);
  EXPECT_NE(encrypt_message(key, Json::object()), env);  // fresh nonce

  Json payload = {{"content", "héllo"}, {"n", 1}};
  // encrypt gives raw bytes, which lets the loop alter a chosen position; decrypt_message takes
  // base64, hence the encode before each call.
  std::string bytes = encrypt(key, platform::json::dumps(payload, -1, false));
  for (std::size_t pos : {std::size_t{0}, NONCE_SIZE + 1, bytes.size() - 1}) {  // nonce, cipher text, tag
    std::string bad = bytes;
    // XOR with 1 flips one bit, so the byte is certain to differ from the original.
    bad[pos] = static_cast<char>(bad[pos] ^ 1);
    try {
      decrypt_message(key, platform::base64::encode(bad));
      // Without this line a tampered envelope that opened would pass unnoticed, because the catch
      // block would simply not run.
      ADD_FAILURE() << "tampered byte " << pos << " opened";
    } catch (const CryptoError& e) {
      EXPECT_STREQ(e.what(), "Decryption failed: data may be tampered");
    }
  }
  EXPECT_THROW(decrypt_message(random_bytes(32), platform::base64::encode(bytes)), CryptoError);  // wrong key
  EXPECT_THROW(decrypt_message(key, "not base64!"), CryptoError);
  EXPECT_THROW(deserialize_public_key("zz"), CryptoError);
  EXPECT_THROW(deserialize_public_key("abcd"), CryptoError);  // wrong length
  // A malformed key makes verify return false, not throw. The signature has the right length of
  // 64, so the key is what is too short.
  EXPECT_FALSE(verify("short", "m", std::string(64, 'x')));
}

TEST(CommMessage, SigningInputIsExactAscii) {
  std::string in = signing_input("0123456789ab4def", "a", "b", "你好 \"x\"\n/\x7f\xf0\x9f\x98\x80", 1700000000.0, "text");
  EXPECT_EQ(in,
            R"({"content": "\u4f60\u597d \"x\"\n/\u007f\ud83d\ude00", "from": "a", "id": "0123456789ab4def", )"
            R"("timestamp": 1700000000.0, "to": "b", "type": "text"})");
  EXPECT_NE(signing_input("i", "a", "b", "c", 1700000000.25, "t").find("\"timestamp\": 1700000000.25,"),
            std::string::npos);
}

TEST(CommMessage, SignAndVerify) {
  auto [seed, pub] = generate_ed25519_keypair();
  auto [other_seed, other_pub] = generate_ed25519_keypair();
  Message m = Message::make("a", "b", "中文 content", "text");
  sign_message(m, seed);
  EXPECT_EQ(m.signature.size(), 128u);
  EXPECT_TRUE(verify_message(m, pub));
  EXPECT_FALSE(verify_message(m, other_pub));
  Message changed = m;
  changed.content += "!";
  EXPECT_FALSE(verify_message(changed, pub));
  // Starts again from the signed message, so that the timestamp alone differs; the altered content
  // would fail the check by itself.
  changed = m;
  changed.timestamp += 1;
  EXPECT_FALSE(verify_message(changed, pub));
}

TEST(CommMessage, DefaultsAndDictionary) {
  platform::FakeClock clock;
  // A zero timestamp and an empty id count as absent and are filled in, the time from the given
  // clock; the unknown key is ignored.
  Message m = Message::from_dict(Json{{"content", "x"}, {"timestamp", 0}, {"id", ""}, {"bogus", 1}}, &clock);
  EXPECT_EQ(m.id.size(), 16u);
  EXPECT_EQ(m.id[12], '4');
  EXPECT_EQ(m.timestamp, 1735689600.0);
  EXPECT_EQ(m.msg_type, "text");
  Json d = m.to_dict();
  std::vector<std::string> keys;
  // The names are not in alphabetical order, so the comparison passes only if the object keeps
  // insertion order.
  for (auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "from_agent", "to_agent", "content", "timestamp", "encrypted",
                                            "signature", "msg_type"}));
  // No clock is needed here: the id and timestamp are now set, so nothing is generated and both
  // texts agree.
  EXPECT_EQ(Message::from_dict(d).to_json(), m.to_json());
}

TEST(CommPeers, FileLifecycle) {
  corvane::test::TempDir dir;
  platform::FakeClock clock;
  auto file = dir / "communication" / "peers.json";
  {
    // The inner block destroys this store before the next one opens the file, so what is read
    // later comes from disk.
    PeerStore store(dir / "communication", &clock);
    EXPECT_EQ(store.path(), file);
    Peer p;
    p.agent_id = "p1";
    p.public_key = std::string(64, 'a');
    p.permissions["x25519_public_key"] = std::string(64, 'b');
    p.permissions["note"] = Json{{"nested", 1}};
    EXPECT_TRUE(store.add_peer(p));
    // Peers' keys are private to the user, like every settings file.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Byte-for-byte snapshot: neither a refused duplicate nor an online change for an unknown peer
    // may alter the file.
    auto before = platform::fs::read_file(file);
    EXPECT_FALSE(store.add_peer(p));
    EXPECT_EQ(platform::fs::read_file(file), before);
    store.set_online("nobody", true);
    EXPECT_EQ(platform::fs::read_file(file), before);
    store.set_online("p1", true);
    // An unknown field does not make the update fail, while an unknown peer id does, even with
    // nothing to change.
    EXPECT_TRUE(store.update_peer("p1", Json{{"display_name", "Pat"}, {"unknown", 1}}));
    EXPECT_FALSE(store.update_peer("p2", Json::object()));
  }
  // The constructor takes either the directory, as above, or the file path itself.
  PeerStore again(file, &clock);
  auto p = again.get_peer("p1");
  ASSERT_TRUE(p);
  // The peer was added without setting added_at, so this value is the time of the fake clock.
  EXPECT_EQ(p->added_at, 1735689600.0);
  EXPECT_EQ(p->display_name, "Pat");
  // The accessor reads the entry of the same name in permissions, not a separate field.
  EXPECT_EQ(p->x25519_public_key(), std::string(64, 'b'));
  EXPECT_EQ(p->permissions["note"], (Json{{"nested", 1}}));
  EXPECT_EQ(again.get_online_peers().size(), 1u);
  EXPECT_TRUE(again.remove_peer("p1"));
  EXPECT_FALSE(again.remove_peer("p1"));
}

TEST(CommPeers, DamagedFileIsKeptAside) {
  corvane::test::TempDir dir;
  auto file = dir / "peers.json";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the store reads it.
  std::ofstream(file) << "{not json";
  PeerStore store(file);
  EXPECT_EQ(store.peer_count(), 0u);
  bool kept = false;
  // The rest of the name is left open, so only the prefix is compared.
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("peers.json.damaged-")) kept = true;
  EXPECT_TRUE(kept);
  Peer p;
  p.agent_id = "x";
  // After the damage the store still works and writes a new, valid document under the original
  // name.
  EXPECT_TRUE(store.add_peer(p));
  auto doc = platform::json::parse(*platform::fs::read_file(file));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["peers"].size(), 1u);
  EXPECT_TRUE((*doc)["updated_at"].is_number());
}

}  // namespace
}  // namespace corvane::communication
