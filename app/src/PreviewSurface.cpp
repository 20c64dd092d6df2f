#include "PreviewSurface.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>

#include <wx/window.h>

PreviewSurface::~PreviewSurface() {
  if (!m_window) return;
  // The window's own reference: destroying drops it; one destroyed with its parent still has it.
  if (gdk_window_is_destroyed(m_window))
    g_object_unref(m_window);
  else
    gdk_window_destroy(m_window);
}

unsigned long PreviewSurface::Place(wxWindow* grid, const std::vector<wxRect>& pictures) {
  GtkWidget* widget = grid->GetHandle();
  GdkWindow* parent = widget ? gtk_widget_get_window(widget) : nullptr;
  if (!parent || !GDK_IS_X11_WINDOW(parent)) return 0;
  const wxSize size = grid->GetClientSize();
  if (m_window && gdk_window_is_destroyed(m_window)) {  // went with an earlier X window of the grid
    g_object_unref(m_window);
    m_window = nullptr;
  }
  if (!m_window) {
    GdkWindowAttr attributes{};
    attributes.window_type = GDK_WINDOW_CHILD;
    attributes.wclass = GDK_INPUT_OUTPUT;
    attributes.x = 0;
    attributes.y = 0;
    attributes.width = std::max(size.GetWidth(), 1);
    attributes.height = std::max(size.GetHeight(), 1);
    attributes.event_mask = 0;  // the toolkit takes no events from it; SDL selects its own
    m_window = gdk_window_new(parent, &attributes, GDK_WA_X | GDK_WA_Y);
    if (!gdk_window_ensure_native(m_window)) {
      gdk_window_destroy(m_window);  // drops the reference gdk_window_new gave
      m_window = nullptr;
      return 0;
    }
    // Where no picture has arrived yet, X fills black rather than leaving old screen contents.
    const GdkRGBA black{0, 0, 0, 1};
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_set_background_rgba(m_window, &black);
    G_GNUC_END_IGNORE_DEPRECATIONS
    gdk_window_show_unraised(m_window);
  }
  gdk_window_move_resize(m_window, 0, 0, std::max(size.GetWidth(), 1), std::max(size.GetHeight(), 1));
  cairo_region_t* shape = cairo_region_create();
  for (const wxRect& picture : pictures) {
    const cairo_rectangle_int_t rect{picture.x, picture.y, picture.width, picture.height};
    cairo_region_union_rectangle(shape, &rect);
  }
  gdk_window_shape_combine_region(m_window, shape, 0, 0);
  cairo_region_destroy(shape);
  gdk_window_raise(m_window);
  gdk_display_flush(gdk_window_get_display(m_window));
  return XId();
}

unsigned long PreviewSurface::XId() const { return m_window ? gdk_x11_window_get_xid(m_window) : 0; }
