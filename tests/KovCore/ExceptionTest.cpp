/*
 * Tests the core exception type. Its what() text is UTF-8 built from a narrow or wide message, and
 * it is empty but never null when the message is empty or cannot be converted. It shares its body
 * with a narrow source string and names its class through the RTTI object info. The fixture's
 * string scope keeps the string system running for each test.
 */
#include "KovCore/Headers/Exception.h"

#include <gtest/gtest.h>

#include "TestSupport/KovStringTestScope.h"

namespace Kovan
{
  namespace
  {
    class ExceptionTest : public ::testing::Test
    {
    protected:
      Testing::TKovStringScope FStrings;
    };

    TEST_F(ExceptionTest, EmptyMessageGivesEmptyTextNeverNull)
    {
      const EException fromEmpty{estring()};
      ASSERT_NE(fromEmpty.what(), nullptr);
      EXPECT_STREQ(fromEmpty.what(), "");
      EXPECT_STREQ(EException().what(), "");
    }

    TEST_F(ExceptionTest, WideMessageRoundTripsThroughUtf8)
    {
      const ewstring wide(L"Les formats de cha\u00EEnes vont de 1 \u00E0 9.");
      const EException e(wide);
      EXPECT_STREQ(e.what(), "Les formats de cha\xC3\xAEnes vont de 1 \xC3\xA0 9.");
      EXPECT_TRUE(e.Message() == wide);
    }

    TEST_F(ExceptionTest, InvalidWideTextGivesEmptyMessage)
    {
      // 0xD800 is a high surrogate with no low partner, so the conversion to UTF-8 fails.
      const wchar_t loneSurrogate[] = {L'a', wchar_t(0xD800), L'b', 0};
      EXPECT_STREQ(EException(ewstring(loneSurrogate)).what(), "");
    }

    TEST_F(ExceptionTest, CopiesShareTheMessageBody)
    {
      const estring message("Too many threads!");
      try
      {
        throw EException(message);
      }
      catch (const std::exception& e)
      {
        // Pointer equality shows that the thrown copy still uses the body of message rather than a
        // copy of it.
        EXPECT_EQ(e.what(), message.c_str());
        EXPECT_NE(dynamic_cast<const EException*>(&e), nullptr);
      }
    }

    TEST_F(ExceptionTest, ObjectInfoNamesTheClass)
    {
      const EException e{estring("x")};
      const RTTI::TClassWithVirtualDestructor& base = e;
      // The object info starts with the qualified class name, followed by '@'.
      EXPECT_NE(std::string(base.ThisObjectInfo().c_str()).find("Kovan::EException@"), std::string::npos);
    }
  }
}
