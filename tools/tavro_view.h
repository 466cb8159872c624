// tavro-view's window as other programs see it: the ids of its controls,
// the colours it draws with and where on its canvas a panel coordinate
// lands. Its tests drive the window by these ids and look for these colours
// at these places, so the program and its tests share this header.
#pragma once

#include <stdint.h>

namespace tavro_view {

// The main window's class.
#define TAVRO_VIEW_CLASS L"TavroViewWindow"

// Controls, children of the main window, in tab order.
enum ControlId : int {
  kModulesLabel = 100,
  kModules = 101,  // list box: one row per registered module
  kCanvas = 110,   // the panel
  kCoords = 111,   // static: the last point
  kClear = 112,    // button
  kLogLabel = 120,
  kLog = 121,   // list box: the traffic
  kCopy = 122,  // button: the log (or its selected lines) to the clipboard
  kSendLabel = 130,
  kSendBytes = 131,  // edit: hex bytes
  kSend = 132,       // button
  kMessage = 133,    // static: a mistake in the bytes, or what the last send did
  kColourLabel = 140,
  kRed = 141,  // edits 0..255, each with an up-down control
  kGreen = 142,
  kBlue = 143,
  kSwatch = 144,       // the colour as the module shows it
  kColourValue = 145,  // static: "RGB565 0xFC00, bytes FC 00"
  kPutColour = 146,    // button: the two bytes into the send field
  kStatus = 150,       // static: the connection
};

// The panel's coordinates run 0..kPanelMax on both axes, x to the right and
// y downwards, as on the module's display.
const int32_t kPanelMax = 16383;

// Colours of the canvas (COLORREF: 0x00BBGGRR), live and greyed (while no
// module is connected).
const uint32_t kBackground = 0x00FFFFFFu;
const uint32_t kGreyBackground = 0x00D0D0D0u;
const uint32_t kStroke = 0x00C85A00u;  // RGB(0, 90, 200)
const uint32_t kGreyStroke = 0x00909090u;
const uint32_t kLastPoint = 0x000000DCu;  // RGB(220, 0, 0)
const uint32_t kFrame = 0x00808080u;

// The square the panel is drawn in, inside a canvas of width x height pixels
// with margin pixels around it (kMargin96 at 96 dpi), centred: the panel's
// aspect is kept.
const int kMargin96 = 8;
struct PanelRect {
  int left, top, side;
};
inline PanelRect panel_rect(int width, int height, int margin) {
  int side = (width < height ? width : height) - 2 * margin;
  if (side < 2) side = 2;
  return {(width - side) / 2, (height - side) / 2, side};
}
// Where coordinate v (clamped to the panel) lands, from the square's left or
// top edge.
inline int panel_offset(const PanelRect& r, int32_t v) {
  if (v < 0) v = 0;
  if (v > kPanelMax) v = kPanelMax;
  return static_cast<int>((static_cast<int64_t>(v) * (r.side - 1) + kPanelMax / 2) / kPanelMax);
}

}  // namespace tavro_view
