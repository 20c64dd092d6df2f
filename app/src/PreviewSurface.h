// The one X window the previews draw into. SDL paints its whole window (black when its video
// starts, pictures at their rectangles), so the window holds nothing but video: a native child of
// the grid panel, as large as the panel, shaped to the union of the picture rectangles. The cell
// titles, the panel borders and the video-detected strip stay with the toolkit, outside that
// shape, where X keeps SDL's drawing away from them.
#pragma once

#include <vector>

#include <wx/gdicmn.h>

class wxWindow;
typedef struct _GdkWindow GdkWindow;

class PreviewSurface {
 public:
  PreviewSurface() = default;
  ~PreviewSurface();
  PreviewSurface(const PreviewSurface&) = delete;
  PreviewSurface& operator=(const PreviewSurface&) = delete;

  // Places the surface over grid (made on first use, once grid is realized) with its shape cut to
  // pictures, rectangles in grid's client coordinates. Returns the surface's X window id, or 0
  // while grid has no X window yet.
  unsigned long Place(wxWindow* grid, const std::vector<wxRect>& pictures);
  // The X window id of the surface; 0 before the first Place.
  unsigned long XId() const;

 private:
  GdkWindow* m_window = nullptr;
};
