/*
 * Holds the constant settings of two scanner models, rows 0 and 1, together with wider device
 * tables, and copies selected parts out to callers. Compile-time functions build the larger
 * register tables from a base plus differences, and macros then spell them out as plain arrays in
 * one namespace per model. Pointer tables indexed by row, or by row and kind, join those
 * namespaces to the readers at the end. Each reader checks its row before indexing and returns 0
 * on a bad argument. Most readers fill a buffer supplied by the caller, whereas the CCD and AFE
 * readers allocate the block they return.
 */
#include "ModelTables.h"

#include <array>
#include <cstring>
#include <new>

namespace morx {

// ---------------------------------------------------------------------------
// Scalar model settings

const INT iModel_Mechanistic_Resolution[kModelRows] = {2400, 2400};
const INT iModel_Max_Width[kModelRows] = {254, 254};
const INT iModel_Max_Length[kModelRows] = {356, 356};
const INT iModel_Line_Difference[kModelRows] = {24, 24};
const INT iModel_BGR_Line_Sequence[kModelRows] = {0, 0};
const INT iModel_Stagger_CCD[kModelRows] = {1, 1};
const INT iModel_Stagger_Difference[kModelRows] = {4, 4};
// Among the scalar settings only this one and iModel_Begin_ScanLine_Offset differ between the two
// rows.
const INT iModel_Stagger_Pixel_Align_First[kModelRows] = {0, 1};
const INT iModel_Motor_Half_Step_Always[kModelRows] = {0, 0};
const INT iModel_Motor_Full_Step_Go_Home[kModelRows] = {0, 0};
const INT iModel_Use_External_Motor_Slope[kModelRows] = {0, 0};
const INT iModel_Scan_Watch_Dog_Timer[kModelRows] = {4, 4};
const INT iModel_Motor_trigger_delay[kModelRows] = {0, 0};
const INT iModel_Begin_Pixel_Offset[kModelRows] = {0, 0};
const INT iModel_Begin_ScanLine_Offset[kModelRows] = {0, 15};
const INT iModel_External_Crystal[kModelRows] = {0, 0};
const INT iModel_System_Clock_Speed[kModelRows] = {30, 30};
const INT iModel_Controller_Clock_Speed[kModelRows] = {30, 30};
const INT iModel_Shading_Pixel_Offset[kModelRows] = {2, 2};
const INT iModel_Single_Slope_Preview[kModelRows] = {1, 1};
const INT iModel_SpeedsTbl_Len[kModelRows] = {kSpeedsTblLen, kSpeedsTblLen};
const INT iModel_ResTbl_Len[kModelRows] = {kResTblLen, kResTblLen};
const INT iModel_Normal_RegTbl_Size[kModelRows] = {kNormalRegTblSize, kNormalRegTblSize};
const INT iModel_FastGray_RegTbl_Size[kModelRows] = {kFastGrayRegTblSize, kFastGrayRegTblSize};
// The second index is the kind, 0 for colour and 1 for line art. The lengths are bytes in one
// block, not in the whole four-block table, because CopyBlock multiplies them by the block number.
const INT iModel_CCD_Tbl_Len[kModelRows][2] = {{kCcdColorBlock, kCcdLineArtBlock}, {kCcdColorBlock, kCcdLineArtBlock}};
const INT iModel_AFE_Tbl_Len[kModelRows][2] = {{kAfeBlock, kAfeBlock}, {kAfeBlock, kAfeBlock}};
const INT iModel_Shading_Enable[kModelRows] = {0, 0};

// ---------------------------------------------------------------------------
// Register tables

namespace {

// Each record is a register, a value and a third field, which is 0 here for registers 0x03, 0x29
// and 0x3C. This is also the base from which the table for row 1 is made, so an edit to a register
// that MakeSonyNormal does not override changes both models.
constexpr std::array<RegSetting, kNormalRegTblSize> kToshibaNormal = {{
    {0x01, 0x04, 1}, {0x02, 0x38, 1}, {0x03, 0x1C, 0}, {0x04, 0x10, 1}, {0x05, 0x80, 1}, {0x06, 0xB8, 1},
    {0x07, 0x00, 1}, {0x08, 0x00, 1}, {0x09, 0x20, 1}, {0x0A, 0x00, 1}, {0x0D, 0x01, 1}, {0x10, 0x00, 1},
    {0x11, 0x00, 1}, {0x12, 0x00, 1}, {0x13, 0x00, 1}, {0x14, 0x00, 1}, {0x15, 0x00, 1}, {0x16, 0x33, 1},
    {0x17, 0x0C, 1}, {0x18, 0x30, 1}, {0x19, 0x2A, 1}, {0x1A, 0x04, 1}, {0x1B, 0x00, 1}, {0x1C, 0x00, 1},
    {0x1D, 0x03, 1}, {0x1E, 0x10, 1}, {0x1F, 0xF0, 1}, {0x20, 0x20, 1}, {0x21, 0x05, 1}, {0x22, 0x20, 1},
    {0x23, 0x20, 1}, {0x24, 0x05, 1}, {0x25, 0x00, 1}, {0x26, 0x04, 1}, {0x27, 0xC8, 1}, {0x29, 0x48, 0},
    {0x2E, 0x80, 1}, {0x2F, 0x80, 1}, {0x30, 0x00, 1}, {0x31, 0x49, 1}, {0x32, 0x53, 1}, {0x33, 0xB9, 1},
    {0x34, 0x12, 1}, {0x35, 0x00, 1}, {0x36, 0x3B, 1}, {0x37, 0xC6, 1}, {0x38, 0x55, 1}, {0x39, 0xF0, 1},
    {0x3C, 0x00, 0}, {0x3D, 0x00, 1}, {0x3E, 0x00, 1}, {0x3F, 0x01, 1}, {0x52, 0x01, 1}, {0x53, 0x04, 1},
    {0x54, 0x07, 1}, {0x55, 0x0A, 1}, {0x56, 0x0D, 1}, {0x57, 0x10, 1}, {0x58, 0x0A, 1}, {0x5A, 0x40, 1},
    {0x5E, 0x81, 1}, {0x5F, 0x05, 1}, {0x67, 0x7F, 1}, {0x68, 0x7F, 1}, {0x69, 0x05, 1}, {0x6A, 0x05, 1},
    {0x6B, 0x30, 1}, {0x6C, 0x00, 1}, {0x6D, 0x00, 1}, {0x6E, 0x0C, 1}, {0x6F, 0x80, 1}, {0x70, 0x06, 1},
    {0x71, 0x08, 1}, {0x72, 0x00, 1},
    // Where the Sony table has register 0x73 = 0x03, this row's table holds a
    // record for register 0x00 with 0x09, uploaded as it stands.
    {0x00, 0x09, 1},
    {0x74, 0x00, 1}, {0x75, 0x00, 1}, {0x76, 0x00, 1}, {0x77, 0x00, 1}, {0x78, 0x00, 1}, {0x79, 0x00, 1},
    {0x7A, 0x00, 1}, {0x7B, 0x00, 1}, {0x7C, 0x00, 1}, {0x7D, 0x00, 1}, {0x7E, 0x00, 1}, {0x7F, 0x00, 1},
    {0x80, 0xFF, 1}, {0x81, 0x00, 1}, {0x82, 0x00, 1}, {0x83, 0x00, 1}, {0x84, 0x00, 1}, {0x85, 0x00, 1},
    {0x86, 0x00, 1}, {0x87, 0x00, 1},
}};

// Copies the base table and overrides 23 registers by number, leaving record order and the third
// field alone. Register 0x16, for example, goes from 0x33 to 0xB7, while 0x29 becomes 0x78 and
// keeps its third field of 0.
constexpr std::array<RegSetting, kNormalRegTblSize> MakeSonyNormal() {
  auto t = kToshibaNormal;
  constexpr BYTE diffs[][2] = {{0x16, 0xB7}, {0x17, 0x0F}, {0x18, 0x10}, {0x1A, 0x24}, {0x1D, 0x0A}, {0x22, 0x40},
                               {0x23, 0x40}, {0x29, 0x78}, {0x34, 0x23}, {0x52, 0x09}, {0x53, 0x0C}, {0x54, 0x0E},
                               {0x55, 0x02}, {0x56, 0x04}, {0x57, 0x07}, {0x58, 0x53}, {0x6B, 0x33}, {0x6D, 0x80},
                               {0x70, 0x00}, {0x71, 0x01}, {0x72, 0x01}, {0x79, 0xFF}, {0x7C, 0xFF}};
  for (auto& rec : t) {
    // The match needs both the register and the value, so changing 0x09 in the base table would
    // stop this replacement and leave row 1 without a record for 0x73. It hits the record at index
    // 74, between those for 0x72 and 0x74.
    if (rec.reg == 0x00 && rec.value == 0x09) {
      rec = {0x73, 0x03, 1};
      continue;
    }
    // A register listed in diffs but absent from the base table is ignored without an error, since
    // records are only altered here and not added. No register is listed twice, so the order of
    // diffs does not matter.
    for (const auto& d : diffs)
      if (rec.reg == d[0]) rec.value = d[1];
  }
  return t;
}
// Being constexpr, the table is built by the compiler and costs nothing at start-up.
constexpr auto kSonyNormal = MakeSonyNormal();

// Builds one record for each register from 0x01 to 0x71 in ascending order, so register r sits at
// index r - 1. The pieces below must stay adjacent and in this order to keep that true; they are
// split where the third field changes or where a run of equal values can be looped.
constexpr std::array<RegSetting, kFastGrayRegTblSize> MakeFastGray() {
  std::array<RegSetting, kFastGrayRegTblSize> t{};
  constexpr BYTE head[][3] = {
      {0x01, 0x34, 1}, {0x02, 0x29, 1}, {0x03, 0x11, 1}, {0x04, 0x0B, 1}, {0x05, 0x5A, 1}, {0x06, 0x00, 1},
      {0x07, 0x00, 1}, {0x08, 0x00, 1}, {0x09, 0x00, 1}, {0x0A, 0x00, 1}, {0x0B, 0x00, 1}, {0x0C, 0x00, 1},
      {0x0D, 0x00, 0}, {0x0E, 0x00, 0}, {0x0F, 0x00, 0}, {0x10, 0x06, 1}, {0x11, 0x00, 1}, {0x12, 0x0C, 1},
      {0x13, 0x00, 1}, {0x14, 0x12, 1}, {0x15, 0x00, 1}, {0x16, 0x33, 1}, {0x17, 0x0A, 1}, {0x18, 0x30, 1},
      {0x19, 0x00, 1}, {0x1A, 0x2A, 1}, {0x1B, 0x4A, 1}, {0x1C, 0x00, 1}, {0x1D, 0x04, 1}, {0x1E, 0xF0, 1},
      {0x1F, 0x00, 0}, {0x20, 0x40, 1}, {0x21, 0x05, 1}, {0x22, 0x19, 1}, {0x23, 0x13, 1}, {0x24, 0x05, 1},
      {0x25, 0x00, 1}, {0x26, 0x1B, 1}, {0x27, 0x58, 1}, {0x28, 0x01, 1}, {0x29, 0xFF, 1}, {0x2A, 0x00, 0},
      {0x2B, 0x00, 0}, {0x2C, 0x02, 1}, {0x2D, 0x58, 1}, {0x2E, 0x80, 1}, {0x2F, 0x7F, 1}, {0x30, 0x01, 1},
      {0x31, 0x80, 1}, {0x32, 0x13, 1}, {0x33, 0xEC, 1}, {0x34, 0xFF, 1}, {0x35, 0x00, 1}, {0x36, 0x3F, 1},
      {0x37, 0x48, 1}, {0x38, 0x2A, 1}, {0x39, 0xF0, 1}};
  // Running index shared by all the pieces; it ends at 113, one past the last record.
  int n = 0;
  // Fills indexes 0 to 56 with registers 0x01 to 0x39, the one piece whose third field varies and
  // is therefore spelled out.
  for (const auto& h : head) t[n++] = {h[0], h[1], h[2]};
  // Adds 22 records, which brings n to 79. All hold 0x00 except register 0x3F with 0x64, and all
  // have a third field of 0.
  for (int r = 0x3A; r <= 0x4F; ++r) t[n++] = {static_cast<BYTE>(r), static_cast<BYTE>(r == 0x3F ? 0x64 : 0x00), 0};
  constexpr BYTE mid[][2] = {{0x50, 0x00}, {0x51, 0x00}, {0x52, 0x04}, {0x53, 0x09}, {0x54, 0x0A}, {0x55, 0x0E},
                             {0x56, 0x12}, {0x57, 0x16}, {0x58, 0x62}, {0x59, 0x00}, {0x5A, 0x41}};
  for (const auto& m : mid) t[n++] = {m[0], m[1], 1};
  // Stands alone because its third field is 0 while the records on both sides, 0x5A and 0x5C, have
  // 1.
  t[n++] = {0x5B, 0x00, 0};
  for (int r = 0x5C; r <= 0x5F; ++r) t[n++] = {static_cast<BYTE>(r), 0x00, 1};
  // Registers 0x60 to 0x63 go back to a third field of 0, which is why they are not joined to the
  // loop before them.
  for (int r = 0x60; r <= 0x63; ++r) t[n++] = {static_cast<BYTE>(r), 0x00, 0};
  constexpr BYTE tail[][2] = {{0x64, 0x00}, {0x65, 0x18}, {0x66, 0x00}, {0x67, 0x00}, {0x68, 0x00},
                              {0x69, 0x00}, {0x6A, 0x00}, {0x6B, 0x00}, {0x6C, 0x00}, {0x6D, 0x00}};
  for (const auto& m : tail) t[n++] = {m[0], m[1], 1};
  // The last four records take n from 109 to 113.
  for (int r = 0x6E; r <= 0x71; ++r) t[n++] = {static_cast<BYTE>(r), 0x00, 0};
  return t;
}
constexpr auto kFastGray = MakeFastGray();
// If one record were dropped, the last slot would stay zero-filled and this check would fail. One
// record too many would write past the array, which the compiler rejects in a constant expression.
// A duplicate that makes up for a gap would still pass.
static_assert(kFastGray[kFastGrayRegTblSize - 1].reg == 0x71, "FastGray table has 113 records");

// CCD colour blocks: 32 pairs in a fixed register order. Only block 0 of each
// row is known. OUR OWN DATA: blocks 1 to 3 are copies of block 0 (they are
// loaded but never sent: the speed index is 0 whenever the sensor setting is
// programmed).
constexpr BYTE kCcdOrder[32] = {0x16, 0x18, 0x1A, 0x1C, 0x1D, 0x70, 0x71, 0x72, 0x73, 0x58, 0x52,
                                0x53, 0x54, 0x55, 0x56, 0x57, 0x80, 0x6E, 0x6F, 0x6C, 0x6D, 0x6B,
                                0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x7B, 0x7C, 0x5A};
// Values are matched to registers by position alone: the first, 0x3B, belongs to register 0x16 and
// the last, 0xC0, to 0x5A. Reordering kCcdOrder therefore means reordering both value lists.
constexpr BYTE kToshibaCcd0[32] = {0x3B, 0x10, 0x14, 0x00, 0x03, 0x07, 0x09, 0x00, 0x00, 0x12, 0x02,
                                   0x05, 0x07, 0x09, 0x0C, 0x0E, 0xF0, 0x0C, 0x80, 0x00, 0x80, 0x31,
                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0};
// These are not the values of the normal table throughout: register 0x58 gets 0x4B here but 0x53
// in kSonyNormal, so what the chip holds depends on which table was sent last.
constexpr BYTE kSonyCcd0[32] = {0xB7, 0x10, 0x24, 0x00, 0x0A, 0x00, 0x01, 0x01, 0x03, 0x4B, 0x09,
                                0x0C, 0x0E, 0x02, 0x04, 0x07, 0xF0, 0x0C, 0x80, 0x00, 0x80, 0x33,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0xFF, 0xC0};

// Interleaves the register order with one value list, giving register, value, register, value. The
// parameter is a reference to exactly 32 bytes, so a list of another length does not compile.
constexpr std::array<BYTE, 4 * kCcdColorBlock> MakeCcd(const BYTE (&values)[32]) {
  std::array<BYTE, 4 * kCcdColorBlock> t{};
  for (int b = 0; b < 4; ++b)
    for (int i = 0; i < 32; ++i) {
      // A pair starts at the block offset plus twice its index: block 2, pair 5 is at 2 * 64 + 10
      // = 138, which holds register 0x70, with its value at 139.
      t[b * kCcdColorBlock + 2 * i] = kCcdOrder[i];
      t[b * kCcdColorBlock + 2 * i + 1] = values[i];
    }
  return t;
}
constexpr auto kToshibaCcd = MakeCcd(kToshibaCcd0);
constexpr auto kSonyCcd = MakeCcd(kSonyCcd0);

// Four equal blocks of six pairs, used for both models. They touch only registers 0x52 to 0x57, so
// the other registers of a colour block keep whatever was sent before.
constexpr BYTE kCcdLineArt[4 * kCcdLineArtBlock] = {
    0x52, 0x0F, 0x53, 0x13, 0x54, 0x17, 0x55, 0x03, 0x56, 0x07, 0x57, 0x0B,
    0x52, 0x0F, 0x53, 0x13, 0x54, 0x17, 0x55, 0x03, 0x56, 0x07, 0x57, 0x0B,
    0x52, 0x0F, 0x53, 0x13, 0x54, 0x17, 0x55, 0x03, 0x56, 0x07, 0x57, 0x0B,
    0x52, 0x0F, 0x53, 0x13, 0x54, 0x17, 0x55, 0x03, 0x56, 0x07, 0x57, 0x0B};
// Four equal blocks of three pairs, for registers 1 to 3, also used for both models.
constexpr BYTE kAfeLineArt[4 * kAfeBlock] = {0x01, 0x07, 0x02, 0x05, 0x03, 0x31, 0x01, 0x07, 0x02, 0x05, 0x03, 0x31,
                                             0x01, 0x07, 0x02, 0x05, 0x03, 0x31, 0x01, 0x07, 0x02, 0x05, 0x03, 0x31};

}  // namespace

namespace ToshibaSetting {
// The position in this list is the index for the speed, motor style and back-track tables below.
// For 600, at index 5, they give speed 4, style 2 and 1275 steps. Inserting a resolution means
// inserting an entry at the same place in all of them.
const INT iRegAvailable_Resolutions[kResTblLen] = {4800, 2400, 1600, 1200, 800, 600, 400, 300, 200, 150, 100, 75, 50};
// These are speed values as listed in iRegAvailable_Speeds, not positions in that list: resolution
// 600 has speed 4, which is at index 2.
const INT iRegResolutions_Speeds[kResTblLen] = {1, 1, 1, 2, 2, 4, 4, 8, 8, 8, 8, 8, 8};
const INT iRegMotorStyle[kResTblLen] = {4, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2};
// The steps do not rise or fall steadily with resolution: 300 has 1100 between neighbours of 1275,
// and 100 and below return to 226. An entry cannot be worked out from the ones beside it.
const INT iRegBackTrackSteps[kResTblLen] = {600, 600, 600, 226, 226, 1275, 1275, 1100, 1275, 1275, 226, 226, 226};
const INT iRegAvailable_Speeds[kSpeedsTblLen] = {1, 2, 4, 8};
// Indexed by the position of the speed, not by its value. Entries are signed, as -1 at index 1
// shows.
const INT iReg_DummyPixelReparation[kSpeedsTblLen] = {1, -1, 0, 0};
const float fReg_DummyExposure[kSpeedsTblLen] = {12.8f, 12.8f, 3.2f, 1.6f};
// The built table is a std::array, which cannot initialise a plain array directly, so its elements
// are listed one by one. The 95 entries must match kNormalRegTblSize: with too few, the remaining
// records would be zero-filled without an error.
const RegSetting nReg_Normal_Register_Setting[kNormalRegTblSize] = {
#define X(i) kToshibaNormal[i]
    X(0),  X(1),  X(2),  X(3),  X(4),  X(5),  X(6),  X(7),  X(8),  X(9),  X(10), X(11), X(12), X(13), X(14), X(15),
    X(16), X(17), X(18), X(19), X(20), X(21), X(22), X(23), X(24), X(25), X(26), X(27), X(28), X(29), X(30), X(31),
    X(32), X(33), X(34), X(35), X(36), X(37), X(38), X(39), X(40), X(41), X(42), X(43), X(44), X(45), X(46), X(47),
    X(48), X(49), X(50), X(51), X(52), X(53), X(54), X(55), X(56), X(57), X(58), X(59), X(60), X(61), X(62), X(63),
    X(64), X(65), X(66), X(67), X(68), X(69), X(70), X(71), X(72), X(73), X(74), X(75), X(76), X(77), X(78), X(79),
    X(80), X(81), X(82), X(83), X(84), X(85), X(86), X(87), X(88), X(89), X(90), X(91), X(92), X(93), X(94),
#undef X
};
// The same element-by-element copy with 113 entries. X could be defined again because it is
// undefined after each table.
const RegSetting nReg_FastGray_Register_Setting[kFastGrayRegTblSize] = {
#define X(i) kFastGray[i]
    X(0),   X(1),   X(2),   X(3),   X(4),   X(5),   X(6),   X(7),   X(8),   X(9),   X(10),  X(11),  X(12),
    X(13),  X(14),  X(15),  X(16),  X(17),  X(18),  X(19),  X(20),  X(21),  X(22),  X(23),  X(24),  X(25),
    X(26),  X(27),  X(28),  X(29),  X(30),  X(31),  X(32),  X(33),  X(34),  X(35),  X(36),  X(37),  X(38),
    X(39),  X(40),  X(41),  X(42),  X(43),  X(44),  X(45),  X(46),  X(47),  X(48),  X(49),  X(50),  X(51),
    X(52),  X(53),  X(54),  X(55),  X(56),  X(57),  X(58),  X(59),  X(60),  X(61),  X(62),  X(63),  X(64),
    X(65),  X(66),  X(67),  X(68),  X(69),  X(70),  X(71),  X(72),  X(73),  X(74),  X(75),  X(76),  X(77),
    X(78),  X(79),  X(80),  X(81),  X(82),  X(83),  X(84),  X(85),  X(86),  X(87),  X(88),  X(89),  X(90),
    X(91),  X(92),  X(93),  X(94),  X(95),  X(96),  X(97),  X(98),  X(99),  X(100), X(101), X(102), X(103),
    X(104), X(105), X(106), X(107), X(108), X(109), X(110), X(111), X(112),
#undef X
};
// R64 expands to eight R8 groups, and four of them cover the 256 bytes of four 64-byte blocks. X
// is looked up where R8 is used, not where it is defined, so R8 and R64 serve the later tables
// once X names another source. They stay defined into the next namespace, since macros ignore
// scope.
const BYTE nRegCCD_Color_Setting[4 * kCcdColorBlock] = {
#define X(i) kToshibaCcd[i]
#define R8(b) X(b), X(b + 1), X(b + 2), X(b + 3), X(b + 4), X(b + 5), X(b + 6), X(b + 7)
#define R64(b) R8(b), R8(b + 8), R8(b + 16), R8(b + 24), R8(b + 32), R8(b + 40), R8(b + 48), R8(b + 56)
    R64(0), R64(64), R64(128), R64(192),
#undef X
};
// Six groups of eight give 48 bytes, which is four blocks of 12.
const BYTE nRegCCD_LineArt_Setting[4 * kCcdLineArtBlock] = {
#define X(i) kCcdLineArt[i]
    R8(0), R8(8), R8(16), R8(24), R8(32), R8(40),
#undef X
};
// Blocks 0 to 2 are equal; block 3 differs only in register 3, with 0x0F instead of 0x1F.
const BYTE nRegAFE_Color_Setting[4 * kAfeBlock] = {0x01, 0x23, 0x02, 0x24, 0x03, 0x1F, 0x01, 0x23,
                                                   0x02, 0x24, 0x03, 0x1F, 0x01, 0x23, 0x02, 0x24,
                                                   0x03, 0x1F, 0x01, 0x23, 0x02, 0x24, 0x03, 0x0F};
// The groups of eight do not line up with the six-byte blocks; only the total of 24 bytes has to
// agree.
const BYTE nRegAFE_LineArt_Setting[4 * kAfeBlock] = {
#define X(i) kAfeLineArt[i]
    R8(0), R8(8), R8(16),
#undef X
};
}  // namespace ToshibaSetting

namespace SonySetting {
// The per-resolution lists, the speeds and the dummy exposures of this model repeat the values of
// row 0, but as separate arrays, so a change meant for both models has to be made twice.
const INT iRegAvailable_Resolutions[kResTblLen] = {4800, 2400, 1600, 1200, 800, 600, 400, 300, 200, 150, 100, 75, 50};
const INT iRegResolutions_Speeds[kResTblLen] = {1, 1, 1, 2, 2, 4, 4, 8, 8, 8, 8, 8, 8};
const INT iRegMotorStyle[kResTblLen] = {4, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2};
const INT iRegBackTrackSteps[kResTblLen] = {600, 600, 600, 226, 226, 1275, 1275, 1100, 1275, 1275, 226, 226, 226};
const INT iRegAvailable_Speeds[kSpeedsTblLen] = {1, 2, 4, 8};
// The one per-speed list that differs from row 0, which has 1, -1, 0, 0.
const INT iReg_DummyPixelReparation[kSpeedsTblLen] = {-3, -3, -1, 0};
const float fReg_DummyExposure[kSpeedsTblLen] = {12.8f, 12.8f, 3.2f, 1.6f};
const RegSetting nReg_Normal_Register_Setting[kNormalRegTblSize] = {
#define X(i) kSonyNormal[i]
    X(0),  X(1),  X(2),  X(3),  X(4),  X(5),  X(6),  X(7),  X(8),  X(9),  X(10), X(11), X(12), X(13), X(14), X(15),
    X(16), X(17), X(18), X(19), X(20), X(21), X(22), X(23), X(24), X(25), X(26), X(27), X(28), X(29), X(30), X(31),
    X(32), X(33), X(34), X(35), X(36), X(37), X(38), X(39), X(40), X(41), X(42), X(43), X(44), X(45), X(46), X(47),
    X(48), X(49), X(50), X(51), X(52), X(53), X(54), X(55), X(56), X(57), X(58), X(59), X(60), X(61), X(62), X(63),
    X(64), X(65), X(66), X(67), X(68), X(69), X(70), X(71), X(72), X(73), X(74), X(75), X(76), X(77), X(78), X(79),
    X(80), X(81), X(82), X(83), X(84), X(85), X(86), X(87), X(88), X(89), X(90), X(91), X(92), X(93), X(94),
#undef X
};
// This is a pointer to the array of row 0, not a copy, so sizeof gives the size of a pointer and
// an edit there reaches both models.
const RegSetting* const nReg_FastGray_Register_Setting = ToshibaSetting::nReg_FastGray_Register_Setting;
const BYTE nRegCCD_Color_Setting[4 * kCcdColorBlock] = {
#define X(i) kSonyCcd[i]
    R64(0), R64(64), R64(128), R64(192),
#undef X
};
const BYTE nRegCCD_LineArt_Setting[4 * kCcdLineArtBlock] = {
#define X(i) kCcdLineArt[i]
    R8(0), R8(8), R8(16), R8(24), R8(32), R8(40),
#undef X
};
// Only one byte differs from row 0: register 3 in block 0 is 0x2F instead of 0x1F. Block 0 is the
// one GetIntAFEInitializeSetting hands out, so the difference shows up there.
const BYTE nRegAFE_Color_Setting[4 * kAfeBlock] = {0x01, 0x23, 0x02, 0x24, 0x03, 0x2F, 0x01, 0x23,
                                                   0x02, 0x24, 0x03, 0x1F, 0x01, 0x23, 0x02, 0x24,
                                                   0x03, 0x1F, 0x01, 0x23, 0x02, 0x24, 0x03, 0x0F};
const BYTE nRegAFE_LineArt_Setting[4 * kAfeBlock] = {
#define X(i) kAfeLineArt[i]
    R8(0), R8(8), R8(16),
#undef X
#undef R8
#undef R64
};
}  // namespace SonySetting

// From here on the model is chosen by position: index 0 is the first namespace and index 1 the
// second. Every pointer table has to keep that order, or a reader would mix the settings of two
// models.
const RegSetting* const nModel_Normal_Register_Setting[kModelRows] = {ToshibaSetting::nReg_Normal_Register_Setting,
                                                                      SonySetting::nReg_Normal_Register_Setting};
// Both rows deliver the same records.
const RegSetting* const nModel_FastGray_Register_Setting[kModelRows] = {
    ToshibaSetting::nReg_FastGray_Register_Setting, ToshibaSetting::nReg_FastGray_Register_Setting};
const INT* const iModel_Available_Resolutions[kModelRows] = {ToshibaSetting::iRegAvailable_Resolutions,
                                                             SonySetting::iRegAvailable_Resolutions};
const INT* const iModel_Available_Speeds[kModelRows] = {ToshibaSetting::iRegAvailable_Speeds,
                                                        SonySetting::iRegAvailable_Speeds};
const INT* const iModel_Resolutions_Speeds[kModelRows] = {ToshibaSetting::iRegResolutions_Speeds,
                                                          SonySetting::iRegResolutions_Speeds};
const INT* const iModel_MotorStyle[kModelRows] = {ToshibaSetting::iRegMotorStyle, SonySetting::iRegMotorStyle};
const INT* const iModel_BackTrackSteps[kModelRows] = {ToshibaSetting::iRegBackTrackSteps,
                                                      SonySetting::iRegBackTrackSteps};
const INT* const iModel_DummyPixelReparation[kModelRows] = {ToshibaSetting::iReg_DummyPixelReparation,
                                                            SonySetting::iReg_DummyPixelReparation};
const float* const fModel_DummyExposure[kModelRows] = {ToshibaSetting::fReg_DummyExposure,
                                                       SonySetting::fReg_DummyExposure};
// Rows and kinds are flattened into one list at index 2 * row + kind, so line art for row 1 is
// entry 3. The lengths in iModel_CCD_Tbl_Len use the same row and kind.
const BYTE* const nModel_CCD_Setting[2 * kModelRows] = {
    ToshibaSetting::nRegCCD_Color_Setting, ToshibaSetting::nRegCCD_LineArt_Setting,
    SonySetting::nRegCCD_Color_Setting, SonySetting::nRegCCD_LineArt_Setting};
const BYTE* const nModel_AFE_Setting[2 * kModelRows] = {
    ToshibaSetting::nRegAFE_Color_Setting, ToshibaSetting::nRegAFE_LineArt_Setting,
    SonySetting::nRegAFE_Color_Setting, SonySetting::nRegAFE_LineArt_Setting};

namespace MirabexSlope {
// Paired by position with SlopeLength, so both lists must be reordered together. Slope025, for
// example, is entry 4 and has 202 points.
const double* const SlopeCurve[kSlopeNumber] = {Slope06, Slope05, Slope04, Slope03, Slope025, Slope02, Slope01, FastMove};
const INT SlopeLength[kSlopeNumber] = {7, 35, 119, 250, 202, 400, 512, 512};
const INT SlopeNumber = kSlopeNumber;
}  // namespace MirabexSlope
// Refers to the same curve as entry 6 of SlopeCurve, and the next pointer to the same one as entry
// 7; each has 512 points.
const double* const g_wAbsMotorSlope = MirabexSlope::Slope01;
const double* const g_fAbsFMSleop = MirabexSlope::FastMove;

const BYTE nFwGetCopyCnt[2] = {0x52, 0x00};
const BYTE nFwSetCopyCnt[2] = {0x53, 0x01};
const BYTE nFwClearKey[2] = {0x54, 0x00};
// The three LED commands share the first byte 0x55 and differ only in the second.
const BYTE nFwSetLedOff[2] = {0x55, 0x00};
const BYTE nFwSetLedOn[2] = {0x55, 0x01};
const BYTE nFwSetLedFlash[2] = {0x55, 0x30};
const BYTE nFwGetVersion[2] = {0x56, 0x00};
const BYTE nFwPowerCtrl[2] = {0x5A, 0x00};
const BYTE nFwGetCCDType[2] = {0x5B, 0x00};
const BYTE nFwChkAPFStatus[2] = {0x50, 0x06};
const BYTE nFwKeyNotResete[2] = {0x5C, 0x01};
// Only the first two bytes are given; the language sets the other 20 to zero.
const BYTE nFwGetAPFResult[22] = {0x51, 0x01};

// ---------------------------------------------------------------------------
// Device tables

const WORD cShadingResolution[16] = {50, 75, 100, 150, 200, 300, 400, 600, 800, 1200, 1600, 2400, 0, 0, 0, 0};
// The 24 resolutions ascend and are followed by eight zeros, so a search must stop at the first 0
// and not treat the padding as a resolution.
const WORD cScalingResolution[32] = {25,   50,   75,   100,  125,  150,  200,  250,  300,  400,  500,
                                     600,  800,  1000, 1200, 1600, 2000, 2400, 3200, 4000, 4800, 6400,
                                     8000, 9600, 0,    0,    0,    0,    0,    0,    0,    0};
const DWORD cPrimaryResolution = 0x2DB6E;
const WORD cProfileScanLines[26] = {4,  8,  8,  8,  12, 12, 12, 12, 16, 12, 12, 12, 12,
                                    24, 24, 24, 36, 36, 36, 48, 48, 60, 48, 48, 48, 48};
// This table and most of those below have four entries in their first dimension, so their index is
// not the two-valued row that the readers take.
const DWORD cDeviceClass[4] = {1, 2, 2, 3};
const DWORD cAsicChipSet[4] = {0, 0, 0, 1};
const DWORD cAspChipSet[4] = {1, 1, 1, 3};
const DWORD cSensorModel[4] = {0, 1, 4, 3};
const DWORD cBasicResolution[4][2] = {{600, 600}, {1200, 600}, {1200, 1200}, {2400, 2400}};
const DWORD cNativeResolution[4][2] = {{0xB6E, 0x4B6E}, {0x4B6E, 0x24B6E}, {0x4B6E, 0x24B6E}, {0x25B6E, 0x125B6E}};
const BYTE cDefaultClamping[4][3] = {{2, 2, 2}, {2, 2, 2}, {2, 2, 2}, {15, 15, 15}};
const BYTE cDefaultGainCode[4][2][3] = {
    {{3, 2, 2}, {0, 0, 0}}, {{7, 8, 7}, {0, 0, 0}}, {{2, 2, 2}, {2, 2, 2}}, {{160, 154, 144}, {144, 144, 144}}};
const BYTE cDefaultLampPWMCode[4][2][2] = {
    {{255, 255}, {255, 255}}, {{255, 255}, {255, 255}}, {{255, 255}, {255, 255}}, {{72, 200}, {120, 248}}};
const double cMotorSteppingTime[4][3] = {{2, 1.6, 0.46}, {2, 1.6, 0.46}, {2, 1.4, 0.22}, {2, 1.2, 0.125}};
const double cSampleExposureTime[4][3] = {{12, 4.48, 8.96}, {24, 6, 20.48}, {14.08, 12.8, 14.08}, {17.92, 5.12, 14.08}};
const float cTemplateWhiteLevel[4][3] = {
    {62208, 61696, 59648}, {62208, 61696, 59648}, {64000, 63488, 61440}, {64000, 63488, 62720}};
// Entries 0 and 1 are zero here and in the negative tables that follow, so a level from them must
// not be used as a divisor.
const float cPositiveWhiteLevel[4][2][3] = {{{0, 0, 0}, {0, 0, 0}},
                                            {{0, 0, 0}, {0, 0, 0}},
                                            {{20992, 21248, 18432}, {20992, 21248, 18432}},
                                            {{21504, 21504, 18944}, {21760, 21760, 19456}}};
const float cNegativeWhiteLevel[4][2][3] = {{{0, 0, 0}, {0, 0, 0}},
                                            {{0, 0, 0}, {0, 0, 0}},
                                            {{19712, 24576, 22784}, {19712, 24576, 22784}},
                                            {{20736, 27392, 26624}, {18176, 26624, 25088}}};
const float cNegativeBlackLevel[4][2][3] = {{{0, 0, 0}, {0, 0, 0}},
                                            {{0, 0, 0}, {0, 0, 0}},
                                            {{512, 2816, 2560}, {512, 2816, 2560}},
                                            {{512, 2560, 1536}, {512, 2816, 2048}}};
// Signed, unlike a plain level, because the first colour has values such as -2048.
const int16_t cNegativeDarkRevise[4][2][3] = {{{0, 0, 0}, {0, 0, 0}},
                                              {{0, 0, 0}, {0, 0, 0}},
                                              {{-2048, 2560, 2304}, {-2048, 2560, 2304}},
                                              {{-1024, 2304, 1280}, {-1536, 2560, 1792}}};
// Where the film levels are zero the gain is 1, so multiplying by it changes nothing for entries 0
// and 1.
const float cFilmExposureGain[4][2][3] = {{{1, 1, 1}, {1, 1, 1}},
                                          {{1, 1, 1}, {1, 1, 1}},
                                          {{2, 3, 5}, {2, 3, 5}},
                                          {{2, 3, 5}, {2, 3, 5}}};
// Empty braces give a row of zeros. Zeros also occur inside a filled row, at column 8 of entry 2
// and column 10 of entry 3, so a zero here does not mean that the rest of the row is empty.
const double cBasicShutterTime[4][12] = {
    {},
    {},
    {5.44, 5.44, 5.44, 5.44, 5.44, 5.44, 11.52, 11.52, 0, 11.52, 0, 0},
    {1.6, 3.2, 3.2, 3.2, 3.2, 3.2, 3.2, 3.2, 12.8, 12.8, 0, 12.8}};
const double cSlideExposureTime[4][12] = {
    {}, {}, {6, 6, 6, 6, 6, 6, 11, 11, 0, 11.5, 0, 0}, {1.38, 2.75, 2.75, 2.75, 2.75, 2.75, 2.75, 2.75, 11.52, 11.52, 0, 11.52}};
const double cFilmExposureTime[4][12] = {
    {},
    {},
    {29.95, 29.95, 29.95, 29.95, 29.95, 29.95, 63.1, 63.1, 0, 68.6, 0, 0},
    {9.85, 19.7, 19.7, 19.7, 19.7, 19.7, 19.7, 19.7, 69.5, 69.5, 0, 75}};
// Entry 3 is the same in both halves; the other three entries differ between them.
const double cStaticExposureTime[2][4][12] = {
    {{5.76, 4.48, 4.35, 4.35, 8.7, 8.7, 8.7, 8.7, 0, 0, 0, 0},
     {5.76, 5.12, 5.12, 8.96, 8.75, 8.75, 17.92, 18.75, 0, 21.75, 0, 0},
     {5.76, 4.48, 4.48, 4.86, 4.86, 4.5, 10.25, 10.25, 0, 12.75, 0, 0},
     {1.6, 1.6, 1.6, 1.6, 1.6, 1.56, 3.2, 3.2, 9.6, 9.6, 0, 11}},
    {{5.76, 4.48, 3.2, 3.2, 5.5, 5.5, 5.76, 5.76, 0, 0, 0, 0},
     {5.76, 4.86, 4.86, 5.12, 5.12, 5.12, 5.76, 6.4, 0, 12.8, 0, 0},
     {5.76, 4.48, 4.35, 4.35, 4.48, 4.48, 6.4, 6.4, 0, 11, 0, 0},
     {1.6, 1.6, 1.6, 1.6, 1.6, 1.56, 3.2, 3.2, 9.6, 9.6, 0, 11}}};
// The values are 1, 2, 4 or 8 and never 0, so they can be used as divisors. The halves differ only
// in entry 3, where columns 1 to 5 drop from 8 to 4.
const BYTE cLumpingPixels[2][4][12] = {{{2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1},
                                        {4, 4, 4, 4, 4, 4, 2, 2, 1, 1, 1, 1},
                                        {4, 4, 4, 4, 4, 4, 2, 2, 1, 1, 1, 1},
                                        {8, 8, 8, 8, 8, 8, 4, 4, 2, 2, 1, 1}},
                                       {{2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1},
                                        {4, 4, 4, 4, 4, 4, 2, 2, 1, 1, 1, 1},
                                        {4, 4, 4, 4, 4, 4, 2, 2, 1, 1, 1, 1},
                                        {8, 4, 4, 4, 4, 4, 4, 4, 2, 2, 1, 1}}};
const double cPlatformDimension[4][6] = {
    {216, 298, 6.5, 13.2, 230, 0}, {216, 298, 5.5, 13, 230, 0}, {216, 298, 4.8, 11.8, 230, 0}, {216, 298, 8.5, 10.5, 230, 0}};
const double cTransKitDimension[4][6] = {{}, {}, {38, 80, 88, 88, 44, 62}, {38, 152.4, 88, 72, 44, 47}};
const double cPaperFedDimension[4][6] = {{}, {}, {}, {110, 162, 53, 50, 0, 0}};
const double cTemplateDimension[4][6] = {
    {2, -3, 5.5, 2, 0.9, 10}, {2, -3, 5.5, 2, 1, 9.3}, {3, -3, 6.5, 2, 1.8, 8}, {0, -4.5, 6, 2, 2, 6.2}};
const double cLightBoxDimension[4][6] = {{}, {}, {70, 5, 15, 3, 3, 26}, {55, 5, 15, 3, 3, 26}};
// Five of the eight slots are filled and the rest are zero. cSensorDimension is filled to the same
// depth, so a new slot needs an entry in both.
const SensorPixel cSensorPixel[8] = {{0, 0, 69, 69, 5340},   {1, 0, 170, 148, 10680}, {1, 0, 170, 148, 21360},
                                     {1, 0, 64, 64, 21360},  {1, 0, 66, 66, 10800},   {}, {}, {}};
const SensorDimension cSensorDimension[8] = {{36, 8, 0, 0, 0, 0},  {36, 24, 4, 0, 0, 0},   {36, 24, 4, 0, 8, 76},
                                             {36, 24, 4, 0, 108, 72}, {36, 24, 4, 0, 0, 0}, {}, {}, {}};
const DWORD cSensorType[8] = {};
const DWORD cLightType[8] = {};
const AspCodingSpec cAspCodingSpec[4] = {{6, 4, 8, 0}, {4, 2, 7, -1}, {5, 4, 5, 0}, {8, 4, 8, -1}};
const double cCarriageLockOffset = 4.0;
const double cCarriageLockLength = 2.0;
// Room for 31 characters and the terminator; unused bytes are zero.
const char cDriverVersion[32] = "RV-3.09.12";
const double LumenDelta[12] = {1.5, 1.5, 1.2, 1.0, 0.8, 0.6, 0.5, 0.3, 0.2, 0.2, 0.2, 0.2};

// ---------------------------------------------------------------------------
// Readers

namespace {
// Guards every table indexed by row. The two accepted values are written out here, so raising
// kModelRows alone would not let the readers reach a new row.
bool RowOk(INT row) { return row == 0 || row == 1; }
}  // namespace

// The fields are filled by position, so the list must follow the order of the structure. Most
// values are INT, and two of them swapped would still compile. The eleventh, 1.0f, is the same for
// both rows and has no table.
BOOL GetIntScannerParameter(INT row, IntScannerParameter* o) {
  if (!RowOk(row) || !o) return 0;
  *o = {iModel_Max_Width[row],          iModel_Max_Length[row],          iModel_Mechanistic_Resolution[row],
        iModel_Line_Difference[row],    iModel_BGR_Line_Sequence[row],   iModel_Stagger_CCD[row],
        iModel_Stagger_Difference[row], iModel_Motor_Half_Step_Always[row], iModel_Motor_Full_Step_Go_Home[row],
        iModel_Use_External_Motor_Slope[row], 1.0f, iModel_Scan_Watch_Dog_Timer[row],
        iModel_Stagger_Pixel_Align_First[row], iModel_Motor_trigger_delay[row]};
  return 1;
}

// Also filled by position, from seven INT tables, so a swapped pair would not be noticed by the
// compiler.
BOOL GetIntRegistrySetting(INT row, IntRegistrySetting* o) {
  if (!RowOk(row) || !o) return 0;
  *o = {iModel_Begin_Pixel_Offset[row],  iModel_Begin_ScanLine_Offset[row], iModel_External_Crystal[row],
        iModel_System_Clock_Speed[row],  iModel_Shading_Pixel_Offset[row],  iModel_Controller_Clock_Speed[row],
        iModel_Single_Slope_Preview[row]};
  return 1;
}

// The buffer needs room for kResTblLen + 1 values, because a 0 is added as an end mark. The
// returned count includes that mark: 13 resolutions give 14.
INT GetIntAvailableResolution(INT row, INT* out) {
  if (!RowOk(row) || !out) return 0;
  for (int i = 0; i < kResTblLen; ++i) out[i] = iModel_Available_Resolutions[row][i];
  out[kResTblLen] = 0;
  return kResTblLen + 1;
}

// Unlike the resolution list, this one has no end mark, so the caller has to use the returned
// count of 4.
INT GetIntAvailibleSpeeds(INT row, INT* out) {
  if (!RowOk(row) || !out) return 0;
  for (int i = 0; i < kSpeedsTblLen; ++i) out[i] = iModel_Available_Speeds[row][i];
  return kSpeedsTblLen;
}

namespace {
// Shared body of the three per-resolution readers. It writes exactly kResTblLen values without an
// end mark, in the order of the list from GetIntAvailableResolution, so the same index fits both.
BOOL CopyPerRes(INT row, const INT* const* table, INT* out) {
  if (!RowOk(row) || !out) return 0;
  for (int i = 0; i < kResTblLen; ++i) out[i] = table[row][i];
  return 1;
}
// Copies one of four equal blocks into memory taken with new[], which has to be released with
// delete[]. A block number out of range leaves out untouched. An earlier buffer in out is not
// released here, so it must be dealt with before the call.
BOOL CopyBlock(const BYTE* table, INT size, INT block, PairBlock* out) {
  if (!out || block < 0 || block >= 4) return 0;
  // The nothrow form returns null instead of throwing, so running out of memory becomes a result
  // of 0. In that case data is null and size keeps its old value.
  out->data = new (std::nothrow) BYTE[size];
  if (!out->data) return 0;
  // The offset counts whole blocks: colour CCD block 2 starts at byte 2 * 64 = 128, and AFE block
  // 3 at byte 3 * 6 = 18.
  std::memcpy(out->data, table + block * size, size);
  out->size = static_cast<DWORD>(size);
  return 1;
}
}  // namespace

BOOL GetIntScanAcceleratedSpeed(INT row, INT* out) { return CopyPerRes(row, iModel_Resolutions_Speeds, out); }
BOOL GetIntAvailibleMotorStyle(INT row, INT* out) { return CopyPerRes(row, iModel_MotorStyle, out); }
BOOL GetIntBackTrackStepsSetting(INT row, INT* out) { return CopyPerRes(row, iModel_BackTrackSteps, out); }

// Hands out lengths and pointers to the constant curves, not copies of the points, so nothing has
// to be freed. The array must hold kSlopeNumber entries, since count is only an output. Both rows
// receive the same curves.
BOOL GetIntSlopeSetting(INT row, SlopeCurveRec* curves, INT* count) {
  if (!RowOk(row) || !curves) return 0;
  for (int i = 0; i < kSlopeNumber; ++i) curves[i] = {MirabexSlope::SlopeLength[i], MirabexSlope::SlopeCurve[i]};
  if (count) *count = kSlopeNumber;
  return 1;
}

// speed is a position from 0 to 3, not a speed value: 3 stands for speed 8, and passing 8 is
// refused. The correction goes through out because it can be negative, as with -3 for row 1 at
// position 0; the return value tells only success.
BOOL GetIntDummyPixelReparation(INT row, INT speed, INT* out) {
  if (!RowOk(row) || speed < 0 || speed >= kSpeedsTblLen || !out) return 0;
  *out = iModel_DummyPixelReparation[row][speed];
  return 1;
}

// Takes the same speed position as GetIntDummyPixelReparation; position 2 gives 3.2 for either
// row.
BOOL GetIntDummyExposure(INT row, INT speed, float* out) {
  if (!RowOk(row) || speed < 0 || speed >= kSpeedsTblLen || !out) return 0;
  *out = fModel_DummyExposure[row][speed];
  return 1;
}

// Returns the number of records, not bytes. Kind 1 selects the fast grey table and any other kind
// the normal one, so the buffer must hold 113 records for kind 1 and 95 otherwise. The size is not
// checked here.
INT GetIntRegisterSetting(INT row, INT kind, RegSetting* records) {
  if (!RowOk(row) || !records) return 0;
  if (kind == 1) {
    std::memcpy(records, nModel_FastGray_Register_Setting[row], sizeof(RegSetting) * kFastGrayRegTblSize);
    return kFastGrayRegTblSize;
  }
  std::memcpy(records, nModel_Normal_Register_Setting[row], sizeof(RegSetting) * kNormalRegTblSize);
  return kNormalRegTblSize;
}

// Unlike GetIntRegisterSetting, this refuses kinds other than 0 and 1, because the kind is part of
// the index and 2 would reach into the next row. A null out is caught in CopyBlock, as is a bad
// block number.
BOOL GetIntCCDConfig(INT row, INT kind, INT block, PairBlock* out) {
  if (!RowOk(row) || (kind != 0 && kind != 1)) return 0;
  return CopyBlock(nModel_CCD_Setting[2 * row + kind], iModel_CCD_Tbl_Len[row][kind], block, out);
}

// Follows the same index rule as the CCD reader; both kinds have blocks of kAfeBlock bytes.
BOOL GetIntAFEConfig(INT row, INT kind, INT block, PairBlock* out) {
  if (!RowOk(row) || (kind != 0 && kind != 1)) return 0;
  return CopyBlock(nModel_AFE_Setting[2 * row + kind], iModel_AFE_Tbl_Len[row][kind], block, out);
}

// Always takes block 0 of the colour kind. count is in pairs while out->size is in bytes, so six
// bytes are reported as 3. It is written only after the copy has succeeded, and the buffer is
// released in the same way as any block from CopyBlock.
BOOL GetIntAFEInitializeSetting(INT row, PairBlock* out, INT* count) {
  if (!RowOk(row)) return 0;
  if (!CopyBlock(nModel_AFE_Setting[2 * row], kAfeBlock, 0, out)) return 0;
  if (count) *count = kAfeBlock / 2;
  return 1;
}

}  // namespace morx
