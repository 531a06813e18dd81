/*
 * Tests a registry that calls objects by name. Each TVirtualNamedCallback registers under its
 * name, and the manager singleton finds and calls it. The parameter variants keep a separate
 * manager for each argument type. Proxies look a name up when called and lose their target when it
 * goes, and toggles take their name on first read. The fixture creates the three managers before
 * each test and destroys them in reverse order afterwards, so every test starts with empty
 * registries.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "KovCore/Headers/GenericVirtualCallbackSystem.h"
#include "TestSupport/CoreStartupEnvironment.h"

using namespace Kovan;

namespace
{
  const ::testing::Environment* const gEnvironment_ = Testing::AddCoreStartupEnvironment();

  // Counts its calls. Construction alone registers the name, since the tests call it with no
  // RegisterSelf, and destruction gives the name back.
  class TCounter : public TVirtualNamedCallback
  {
  public:
    explicit TCounter(const char* parName) : TVirtualNamedCallback(estring(parName)) {}
    void VirtualCall() override { ++FCalls; }
    int FCalls = 0;
  };

  // Stores each argument passed. remove_cvref_t lets the const TFileName& family store TFileName
  // values rather than references.
  template <class T>
  class TRecorder : public TVirtualNamedCallbackWithParameter<T>
  {
  public:
    explicit TRecorder(const char* parName) : TVirtualNamedCallbackWithParameter<T>(estring(parName)) {}
    void VirtualCall(T parValue) override { FValues.push_back(parValue); }
    std::vector<std::remove_cvref_t<T>> FValues;
  };

  class GenericVirtualCallbackSystemTest : public ::testing::Test
  {
  protected:
    // The pointers are not kept: each manager's constructor becomes the instance that Instance()
    // returns, and Destroy releases it.
    GenericVirtualCallbackSystemTest()
    {
      new TNamedCallBackManager();
      new TNamedCallBackWithParameterManager<int>();
      new TNamedCallBackWithParameterManager<const TFileName&>();
    }
    ~GenericVirtualCallbackSystemTest() override
    {
      TNamedCallBackWithParameterManager<const TFileName&>::Destroy();
      TNamedCallBackWithParameterManager<int>::Destroy();
      TNamedCallBackManager::Destroy();
    }
    // Shortcut to the argument-free manager that TCounter and TVirtualNamedToggle register with.
    TNamedCallBackManager& Manager() { return *TNamedCallBackManager::Instance(); }
  };

  TEST_F(GenericVirtualCallbackSystemTest, CallsByNameCaseSensitive)
  {
    EXPECT_FALSE(Manager().CallIFP_ReturnSuccess("nobody")); // empty registry
    EXPECT_EQ(Manager().GetCallbackIFP("nobody"), nullptr);
    TCounter upper("Reload"), lower("reload");
    // Names are case-sensitive: "Reload" reaches upper once and "reload" reaches lower twice. Call
    // on an unknown name does nothing.
    Manager().Call("Reload");
    Manager().Call("reload");
    Manager().Call("reload");
    Manager().Call("nobody");
    // CallIFP_ReturnSuccess reports false when no name matches exactly, "RELOAD" here.
    EXPECT_FALSE(Manager().CallIFP_ReturnSuccess("RELOAD"));
    EXPECT_EQ(upper.FCalls, 1);
    EXPECT_EQ(lower.FCalls, 2);
    EXPECT_TRUE(Manager().Contains("reload"));
    EXPECT_EQ(Manager().GetCallbackIFP("Reload"), &upper);

    // A second registration of a live name is refused; its end leaves the first alone.
    {
      // The duplicate's own registration at construction was refused too, so Call("Reload") still
      // reaches upper, taking it from 1 to 2 and then to 3.
      TCounter duplicate("Reload");
      EXPECT_FALSE(duplicate.RegisterSelf());
      Manager().Call("Reload");
      EXPECT_EQ(duplicate.FCalls, 0);
    }
    Manager().Call("Reload");
    EXPECT_EQ(upper.FCalls, 3);

    // Leaving and coming back.
    upper.UnregisterSelf();
    // UnregisterSelf frees the name, so a later RegisterSelf of the same object succeeds.
    EXPECT_FALSE(Manager().Contains("Reload"));
    EXPECT_TRUE(upper.RegisterSelf());
    EXPECT_TRUE(Manager().CallIFP_ReturnSuccess("Reload"));
  }

  TEST_F(GenericVirtualCallbackSystemTest, AProxyFollowsItsTargetsLife)
  {
    // The proxy holds only a name. With nothing registered under it, the call fails.
    TNamedCallbackProxy proxy(estring("Save"));
    EXPECT_FALSE(proxy.CallIFP_ReturnSuccess());
    {
      TCounter target("Save");
      // The first call resolves the name and caches the target, which _Callback exposes.
      EXPECT_TRUE(proxy.CallIFP_ReturnSuccess());
      EXPECT_TRUE(proxy.CallIFP_ReturnSuccess());
      EXPECT_EQ(target.FCalls, 2);
      EXPECT_EQ(proxy._Callback(), &target);
    }
    // The target's destruction clears the proxy's cached pointer, so the proxy never calls a dead
    // object.
    EXPECT_EQ(proxy._Callback(), nullptr);
    EXPECT_FALSE(proxy.CallIFP_ReturnSuccess());

    // Resolved again to whatever holds the name next.
    TCounter next("Save");
    // The proxy resolves again on call, now to next.
    proxy.Call();
    EXPECT_EQ(next.FCalls, 1);

    // A proxy that dies after its target left, before resolving again, leaves nothing behind.
    {
      TNamedCallbackProxy shortLived(estring("Save"));
      // shortLived resolves to next (count 2). Unregistering next must clear shortLived's pointer
      // before shortLived is destroyed.
      shortLived.Call();
      next.UnregisterSelf();
      EXPECT_EQ(shortLived._Callback(), nullptr);
    }
    EXPECT_TRUE(next.RegisterSelf());
    proxy.Call(); // resolves again; the set holds no dead proxy
    // Three calls reached next: one through proxy, one through shortLived, one after
    // re-registering.
    EXPECT_EQ(next.FCalls, 3);
  }

  TEST_F(GenericVirtualCallbackSystemTest, OneArgumentFamiliesHaveTheirOwnNames)
  {
    // One name, "Set", in three families does not clash: each family has its own registry.
    TRecorder<int> number("Set");
    TRecorder<const TFileName&> file("Set");
    TCounter plain("Set");
    TNamedCallBackWithParameterManager<int>::Instance()->Call("Set", 5);
    EXPECT_TRUE(TNamedCallBackWithParameterManager<const TFileName&>::Instance()->CallIFP_ReturnSuccess("Set", TFileName("data:a/b.txt")));
    // The parameter families are case-sensitive as well.
    EXPECT_FALSE(TNamedCallBackWithParameterManager<int>::Instance()->CallIFP_ReturnSuccess("set", 1));
    TNamedCallbackWithParameterProxy<int> proxy(estring("Set"));
    EXPECT_TRUE(proxy.CallIFP_ReturnSuccess(6));
    // 5 came from the manager call and 6 through the proxy.
    EXPECT_EQ(number.FValues, (std::vector<int>{5, 6}));
    ASSERT_EQ(file.FValues.size(), 1u);
    EXPECT_EQ(file.FValues[0], TFileName("data:a/b.txt"));
    // Calls on the int and TFileName families never reach the argument-free callback of the same
    // name.
    EXPECT_EQ(plain.FCalls, 0);
    // No registry for floats: a proxy finds nothing.
    TNamedCallbackWithParameterProxy<float> noRegistry(estring("Set"));
    EXPECT_FALSE(noRegistry.CallIFP_ReturnSuccess(1.0f));
  }

  // A captureless lambda cannot reach test locals, so the toggle reports go to this
  // namespace-level vector, cleared when the test starts.
  std::vector<bool> gToggleReports_;

  TEST_F(GenericVirtualCallbackSystemTest, AnEnabledToggleFlipsOnEachCallOfItsName)
  {
    gToggleReports_.clear();
    auto report = [](bool parValue) { gToggleReports_.push_back(parValue); };
    {
      // Reads true from the start and, being enabled, takes its name on the first read.
      TVirtualNamedToggle toggle("ShowGrid", true, true, report);
      EXPECT_FALSE(Manager().Contains("ShowGrid")); // not read yet
      EXPECT_TRUE(toggle());
      // Each call of the name flips the value and passes the new value to report.
      Manager().Call("ShowGrid");
      EXPECT_FALSE(toggle());
      Manager().Call("ShowGrid");
      EXPECT_TRUE(toggle());
      // One report per flip: false after the first call, true after the second.
      EXPECT_EQ(gToggleReports_, (std::vector<bool>{false, true}));

      // A disabled toggle never takes its name.
      TVirtualNamedToggle disabled("Hidden", false, false, report);
      EXPECT_FALSE(disabled());
      EXPECT_FALSE(Manager().Contains("Hidden"));
    }
    // Destroying the toggle gave its name back.
    EXPECT_FALSE(Manager().Contains("ShowGrid"));

    // Two threads reading at once register one callback.
    TVirtualNamedToggle shared("Shared", false, true);
    // Both threads may make the first read at once. A single flip after one Call shows exactly one
    // registration serves the name.
    std::thread a([&] { shared(); });
    std::thread b([&] { shared(); });
    a.join();
    b.join();
    Manager().Call("Shared");
    EXPECT_TRUE(shared());
  }
}
