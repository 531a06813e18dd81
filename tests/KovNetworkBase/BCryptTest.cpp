/*
 * Tests the bcrypt code against published Blowfish vectors and against a reference bcrypt run in a
 * python3 child process. It also checks the cost clamp, salt validation, the 72-byte password
 * limit, and the encoder's own base64 alphabet. Hash turns the estring result into a std::string.
 * Hex lets passwords with any bytes be sent one per line to the reference.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "KovNetworkBase/Headers/BCrypt.h"
#include "TestSupport/ChildProcess.h"
#include "TestSupport/CoreTestEnvironment.h"

using namespace Kovan;
using namespace Kovan::Network;

namespace
{
  // Held at namespace scope so the registration happens during static initialisation, before the
  // tests run.
  [[maybe_unused]] ::testing::Environment* const gEnv = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Strings);

  std::string Hash(int cost, const char* salt, const std::string& password)
  {
    const estring hash = BCryptBase64Result(cost, salt, password.c_str());
    // Built with an explicit size, so the copy stops at the estring's size rather than at the
    // first NUL.
    return std::string(hash.c_str(), hash.size());
  }

  std::string Hex(const std::string& bytes)
  {
    static const char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes)
    {
      // The high nibble comes first, so a byte 0xC3 becomes "c3".
      text += DIGITS[c >> 4];
      text += DIGITS[c & 15];
    }
    return text;
  }
}

// Blowfish itself: the published vectors of the cipher (the plain key schedule is
// the expansion with a zero salt).
TEST(BCryptTest, BlowfishMatchesPublishedVectors)
{
  struct TVector
  {
    uint32_t Key[2];
    uint64_t Plain;
    uint64_t Cipher;
  };
  const TVector vectors[] = {
    {{0x00000000, 0x00000000}, 0x0000000000000000ull, 0x4EF997456198DD78ull},
    {{0xFFFFFFFF, 0xFFFFFFFF}, 0xFFFFFFFFFFFFFFFFull, 0x51866FD5B85ECB8Aull},
    {{0x30000000, 0x00000000}, 0x1000000000000001ull, 0x7D856F9A613063F2ull},
  };
  const uint64_t zeroSalt[2] = {0, 0};
  for (const TVector& v : vectors)
  {
    Eks state;
    state.InitState();
    // The key is two 32-bit words, 2 being the word count given to ExpandKey.
    state.ExpandKey(zeroSalt, v.Key, 2);
    EXPECT_EQ(state.CryptBF(v.Plain), v.Cipher);
  }
}

// The hashes equal those of Debian's python3-bcrypt, computed now, for several
// passwords, salts and costs, the 72-byte limit included.
TEST(BCryptTest, MatchesSystemBcrypt)
{
  const char* salts[] = {"8lUSwhPKjp/Z7BK/2YOn0O", "......................", "abcdefghijklmnopqrstuu", "Zz9.Zz9/Zz9.Zz9/Zz9.Ze"};
  const std::string long72(72, 'x');
  const std::vector<std::string> passwords = {
    "", "a", "lockstep", "correct horse battery staple", "p\xC3\xA4sswd \xE2\x82\xAC", std::string(71, 'y'), long72, long72 + "tail", std::string(100, '7'),
  };
  struct TCase
  {
    int Cost;
    const char* Salt;
    std::string Password;
  };
  std::vector<TCase> cases;
  for (size_t i = 0; i < passwords.size(); ++i)
    cases.push_back({4 + int(i % 3), salts[i % 4], passwords[i]});

  // Debian's python3-bcrypt lives with the system's python3, which "python3" runs.
  Testing::TChildProcess reference({"python3", KOV_SOURCE_DIR "/tests/KovNetworkBase/bcrypt_reference.py"});
  // Every request is written before any reply is read, and the replies are read back one line per
  // case in the same order.
  for (const TCase& c : cases)
    reference.Write(std::to_string(c.Cost) + " " + c.Salt + " " + Hex(c.Password) + "\n");
  for (const TCase& c : cases)
  {
    const std::string expected = reference.ReadLine(60000);
    // An empty reply or one starting with "ERROR" means the reference produced nothing; ASSERT
    // stops the test there.
    ASSERT_FALSE(expected.empty() || expected.rfind("ERROR", 0) == 0)
      << "python3-bcrypt gave no hash (" << expected << "); run tools/install-deps.sh";
    EXPECT_EQ(Hash(c.Cost, c.Salt, c.Password), expected) << "cost " << c.Cost << " salt " << c.Salt << " password " << Hex(c.Password);
  }
  // Only the first 72 bytes count, the terminating NUL included.
  EXPECT_EQ(Hash(4, salts[0], long72), Hash(4, salts[0], long72 + "tail"));
  // 71 bytes plus the NUL make 72, so the 72nd byte, NUL versus 'z', is still inside the limit and
  // changes the hash.
  EXPECT_NE(Hash(4, salts[0], std::string(71, 'x')), Hash(4, salts[0], std::string(71, 'x') + "z"));
}

TEST(BCryptTest, CostIsClampedAndSaltsChecked)
{
  const char* salt = "8lUSwhPKjp/Z7BK/2YOn0O";
  const std::string atFour = Hash(4, salt, "pw");
  // Any cost below 4 hashes as cost 4.
  for (int cost : {-5, 0, 1, 3})
    EXPECT_EQ(Hash(cost, salt, "pw"), atFour) << cost;
  EXPECT_NE(Hash(5, salt, "pw"), atFour);

  // A salt of the wrong length, or with a character outside the alphabet, gives no hash.
  for (const char* bad : {"8lUSwhPKjp/Z7BK/2YOn0", "8lUSwhPKjp/Z7BK/2YOn0Oa", "8lUSwhPKjp/Z7BK/2YOn0=", "8lUSwhPK+p/Z7BK/2YOn0O", "", "8lU\xC3\xA9whPKjp/Z7BK/2YOn0"})
    EXPECT_EQ(Hash(4, bad, "pw"), "") << bad;

  // The last salt character gives only its two high bits.
  EXPECT_EQ(Hash(4, "8lUSwhPKjp/Z7BK/2YOn0O", "pw"), Hash(4, "8lUSwhPKjp/Z7BK/2YOn0P", "pw"));
  EXPECT_EQ(Hash(4, "8lUSwhPKjp/Z7BK/2YOn0O", "pw"), Hash(4, "8lUSwhPKjp/Z7BK/2YOn0d", "pw"));
  EXPECT_NE(Hash(4, "8lUSwhPKjp/Z7BK/2YOn0O", "pw"), Hash(4, "8lUSwhPKjp/Z7BK/2YOn0e", "pw"));

  const std::string hash = Hash(4, salt, "anything");
  // char64 returns 255 for any character outside the alphabet, so every output character must map
  // below that.
  ASSERT_EQ(hash.size(), BCRYPT_HASH_BASE64_CHARS);
  for (char c : hash)
    EXPECT_NE(char64(static_cast<unsigned char>(c)), 255) << c;
  EXPECT_TRUE(TestBCrypt());
}

TEST(BCryptTest, Base64Codec)
{
  const uint8_t bytes[] = {0x00, 0xFF, 0x10, 0x83};
  // No padding is used: 1, 2 and 3 bytes take 2, 3 and 4 characters.
  EXPECT_EQ(encode_base64(bytes, 0).size(), 0u);
  EXPECT_EQ(encode_base64(bytes, 1).size(), 2u);
  EXPECT_EQ(encode_base64(bytes, 2).size(), 3u);
  EXPECT_EQ(encode_base64(bytes, 3).size(), 4u);
  EXPECT_EQ(std::string(encode_base64(bytes, 3).c_str()), ".N6O");

  for (size_t n = 1; n <= 4; ++n)
  {
    uint8_t back[8] = {};
    // For each length from 1 to 4, decoding returns the byte count and restores the original
    // bytes.
    EXPECT_EQ(decode_base64(encode_base64(bytes, n), back, int(n)), int(n));
    EXPECT_EQ(std::memcmp(back, bytes, n), 0) << n;
  }

  uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  EXPECT_EQ(decode_base64(estring("abcd"), out, 0), 0);
  // A single character carries less than a byte, so nothing is written and out keeps 0xAA.
  EXPECT_EQ(decode_base64(estring("a"), out, 4), 0);
  EXPECT_EQ(out[0], 0xAA);
  // Decoding stops at a character outside the alphabet and never writes past maxolen.
  EXPECT_EQ(decode_base64(estring("ab!d"), out, 4), 1);
  // Eight characters could give six bytes, but the output stops at maxolen, 2.
  EXPECT_EQ(decode_base64(estring("abcdabcd"), out, 2), 2);

  EXPECT_EQ(char64('.'), 0);
  EXPECT_EQ(char64('9'), 63);
  EXPECT_EQ(char64('+'), 255);
  EXPECT_EQ(char64(0xC3), 255);
}
