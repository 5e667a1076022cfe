/*
 * Checks how a compiled instrument's named controls become the flat PlayerValues array a note
 * reads, and how they change afterwards. Defaults fill the array, a macro is then set by name or a
 * variation applied by name, and note_frame_build copies the result into the variables expressions
 * see. Both changes edit the caller's array in place and return an empty optional on success. A
 * refused change must leave the array as it was.
 */
#include "instrument/src/compile/player.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "tests/instrument/compile/document_fixture.h"

namespace vorn {
namespace {

// Values are written here as c_3, a_1, b_2 but take slots 0, 1, 2 in name order, while macros keep
// their document order from slot 16.
const char* five_macros_three_values = R"({
    "macros": [{"name": "pad_x", "default": 0.5}, {"name": "pad_y"}, {"name": "k1", "default": 0.45},
               {"name": "tone", "min": -1, "max": 2, "default": 1.5}, {"name": "k3", "default": 1}],
    "values": {"c_3": 3, "a_1": 1, "b_2": 2},
    "variations": [{"name": "warm", "macros": {"k1": 0.9}, "values": {"b_2": -4}},
                   {"name": "bare"}]})";

TEST(PlayerValues, DefaultsHoldValuesThenMacros) {
  const CompiledInstrument instrument = fixture::document_level(five_macros_three_values);
  const PlayerValues player = player_values_defaults(instrument);
  // Zero-initialised, so the comparison also requires every unused slot to be 0.
  PlayerValues expected{};
  expected[0] = 1;  // a
  expected[1] = 2;  // b
  expected[2] = 3;  // c
  expected[16] = 0.5;
  expected[17] = 0;
  expected[18] = 0.45;
  expected[19] = 1.5;
  expected[20] = 1;
  EXPECT_EQ(player, expected);

  // The frame sees macro i as variable 14 + i and value i as 22 + i.
  const VariableFrame frame = note_frame_build(0, 1, 48000, NoteContext{}, 261.6, player);
  // The two groups swap places: macros come first in the frame but last in the player array.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(frame[14 + i], player[16 + i]) << i;
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(frame[22 + i], player[i]) << i;
}

TEST(PlayerValues, SetMacroByName) {
  const CompiledInstrument instrument = fixture::document_level(five_macros_three_values);
  PlayerValues player = player_values_defaults(instrument);
  // k1 gives no min or max, so its range is 0 to 1 and 2.0 is stored as 1.0.
  EXPECT_FALSE(player_set_macro(instrument, player, "k1", 2.0).has_value());
  EXPECT_EQ(player[18], 1.0);
  EXPECT_FALSE(player_set_macro(instrument, player, "tone", -3).has_value());
  EXPECT_EQ(player[19], -1.0);
  EXPECT_FALSE(player_set_macro(instrument, player, "pad_y", 0.3).has_value());
  EXPECT_EQ(player[17], 0.3);

  // Taken after the three accepted changes, so the final comparison shows that no refused call
  // touched them.
  const PlayerValues before = player;
  auto nan = player_set_macro(instrument, player, "k1", std::nan(""));
  ASSERT_TRUE(nan.has_value());
  EXPECT_EQ(nan->kind, PlayerControlErrorKind::NonFinite);
  auto inf = player_set_macro(instrument, player, "k1", std::numeric_limits<double>::infinity());
  ASSERT_TRUE(inf.has_value());
  EXPECT_EQ(inf->kind, PlayerControlErrorKind::NonFinite);
  // Both the name and the number are bad here; the unknown name is the error reported.
  auto unknown = player_set_macro(instrument, player, "k2", std::nan(""));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->kind, PlayerControlErrorKind::UnknownMacro);
  EXPECT_EQ(unknown->name, "k2");
  // A value's name is not a macro's.
  EXPECT_EQ(player_set_macro(instrument, player, "a_1", 0)->kind,
            PlayerControlErrorKind::UnknownMacro);
  EXPECT_EQ(player, before);
}

TEST(PlayerValues, VariationStartsFromTheDefaults) {
  const CompiledInstrument instrument = fixture::document_level(five_macros_three_values);
  PlayerValues player = player_values_defaults(instrument);
  ASSERT_FALSE(player_set_macro(instrument, player, "pad_x", 0.9).has_value());
  ASSERT_FALSE(player_set_macro(instrument, player, "k1", 0.1).has_value());
  EXPECT_FALSE(variation_frame_apply(instrument, player, "warm").has_value());
  PlayerValues expected = player_values_defaults(instrument);
  expected[18] = 0.9;
  expected[1] = -4;
  EXPECT_EQ(player, expected);  // pad_x went back to its default

  EXPECT_FALSE(variation_frame_apply(instrument, player, "bare").has_value());
  EXPECT_EQ(player, player_values_defaults(instrument));

  // Moves the array off its defaults; otherwise a refused variation that still reset everything
  // would go unnoticed.
  ASSERT_FALSE(player_set_macro(instrument, player, "k3", 0).has_value());
  const PlayerValues before = player;
  auto unknown = variation_frame_apply(instrument, player, "Warm");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->kind, PlayerControlErrorKind::UnknownVariation);
  EXPECT_EQ(unknown->name, "Warm");
  EXPECT_EQ(player, before);
}

}  // namespace
}  // namespace vorn
