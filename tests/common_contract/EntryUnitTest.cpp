// The entry unit compiled against a test CScanner (entry_module/).
#include <gtest/gtest.h>

#include <cstring>

#include "EntryPoints.h"
#include "QuillonModule.h"

namespace {

using entrytest::Control;

// A recognisable non-null marker that is only compared, never dereferenced. Going through
// uintptr_t fits the 32-bit number to the pointer size.
void* const kGarbage = reinterpret_cast<void*>(static_cast<uintptr_t>(0xA5A5A5A5u));

// Fills every slot, so a test can tell a slot set to null from one that was never written.
InterfaceTable GarbageTable() {
  InterfaceTable t;
  for (void*& slot : t.pInterface) slot = kGarbage;
  return t;
}

TEST(CommonEntry, NullTableAnswersZeroAndCreatesNothing) {
  EXPECT_EQ(OpenMacQuillon(nullptr), 0);
  EXPECT_EQ(Control::live, 0);
  EXPECT_EQ(Control::getInterfacesCalls, 0);
}

TEST(CommonEntry, OpenHandsOnSlotsUpTo35AndNullsTheRest) {
  InterfaceTable t = GarbageTable();
  ASSERT_EQ(OpenMacQuillon(&t), 1);
  ASSERT_EQ(Control::live, 1);
  void* scanner = t.pInterface[0];
  // The same object appears in slots 0 and 35. The other 58 of the 60 slots began as garbage, so
  // finding null there proves that they were written.
  ASSERT_NE(scanner, nullptr);
  EXPECT_EQ(t.pInterface[35], scanner);
  for (int slot = 1; slot < 35; ++slot) EXPECT_EQ(t.pInterface[slot], nullptr) << slot;
  for (int slot = 36; slot < 60; ++slot) EXPECT_EQ(t.pInterface[slot], nullptr) << slot;
  EXPECT_EQ(CloseMacQuillon(), 1);
}

TEST(CommonEntry, ProductIdIsZeroAtLoadAndReadAtOpen) {
  InterfaceTable t;
  ASSERT_EQ(OpenMacQuillon(&t), 1);
  // Holds only while nothing in this process has called SetProductID before.
  EXPECT_EQ(Control::lastProductID, 0);
  CloseMacQuillon();

  EXPECT_EQ(SetProductID(0x1605), 0x1605);
  ASSERT_EQ(OpenMacQuillon(&t), 1);
  EXPECT_EQ(Control::lastProductID, 0x1605);

  // A later id changes nothing already handed out; only the next open sees it.
  const InterfaceTable before = t;
  EXPECT_EQ(SetProductID(0xBEEF), 0xBEEF);
  EXPECT_EQ(std::memcmp(&before, &t, sizeof(t)), 0);
  EXPECT_EQ(Control::lastProductID, 0x1605);
  CloseMacQuillon();
  ASSERT_EQ(OpenMacQuillon(&t), 1);
  EXPECT_EQ(Control::lastProductID, 0xBEEF);
  CloseMacQuillon();
}

TEST(CommonEntry, FailedCreationKeepsTableAndTheObjectHeld) {
  InterfaceTable first;
  ASSERT_EQ(OpenMacQuillon(&first), 1);
  const void* held = first.pInterface[0];

  Control::failNextAllocation = true;
  InterfaceTable second = GarbageTable();
  EXPECT_EQ(OpenMacQuillon(&second), 0);
  // The table is filled only after the object exists, so a failed creation leaves the caller's
  // slots untouched.
  for (void* slot : second.pInterface) EXPECT_EQ(slot, kGarbage);
  // Only the first open reached this call. The count is absolute, so opens by earlier tests must
  // not be included in it.
  EXPECT_EQ(Control::getInterfacesCalls, 1);

  // The object created before is still the one held, and close destroys it.
  EXPECT_EQ(CloseMacQuillon(), 1);
  EXPECT_EQ(Control::live, 0);
  EXPECT_EQ(Control::lastDestroyed, held);
}

TEST(CommonEntry, FailedFirstCreationLeavesNothingToClose) {
  Control::failNextAllocation = true;
  InterfaceTable t = GarbageTable();
  EXPECT_EQ(OpenMacQuillon(&t), 0);
  EXPECT_EQ(t.pInterface[0], kGarbage);
  // Close reports 1 even though nothing was created; the destroyed count shows that it had no
  // object to delete.
  EXPECT_EQ(CloseMacQuillon(), 1);
  EXPECT_EQ(Control::destroyed, 0);
}

TEST(CommonEntry, SecondOpenReplacesTheHeldObjectWithoutDestroyingIt) {
  InterfaceTable a, b;
  ASSERT_EQ(OpenMacQuillon(&a), 1);
  ASSERT_EQ(OpenMacQuillon(&b), 1);
  EXPECT_NE(a.pInterface[0], b.pInterface[0]);
  // The module holds one object at a time. The second open puts b's object in that place, so the
  // close below takes the live count from 2 to 1 and a's object remains for the test to delete.
  EXPECT_EQ(Control::live, 2);
  EXPECT_EQ(Control::destroyed, 0);

  EXPECT_EQ(CloseMacQuillon(), 1);
  EXPECT_EQ(Control::live, 1) << "the first object is never destroyed";
  EXPECT_EQ(Control::lastDestroyed, b.pInterface[0]);
  // What the module itself never does; the class is deleted as its own type.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdelete-non-virtual-dtor"
  delete static_cast<entrytest::CScanner*>(static_cast<ILampTimer*>(a.pInterface[0]));
#pragma GCC diagnostic pop
}

TEST(CommonEntry, CloseAnswersOneWithAndWithoutAnObject) {
  EXPECT_EQ(CloseMacQuillon(), 1);
  InterfaceTable t;
  ASSERT_EQ(OpenMacQuillon(&t), 1);
  EXPECT_EQ(CloseMacQuillon(), 1);
  // The close before this one also let go of the pointer, so this call finds no object and the
  // destroyed count stays at 1.
  EXPECT_EQ(CloseMacQuillon(), 1);
  EXPECT_EQ(Control::destroyed, 1);
  EXPECT_EQ(Control::live, 0);
}

}  // namespace
