/*
 * Renders a drawing callback into a one-page PDF held in memory and passes it to the print system
 * in force. The shared settings ask that system for a printer and its paper once, on first use, so
 * a later setCurrent() redirects jobs but leaves those settings as they were. An empty string
 * carries a rendering failure from renderPDF to runPrintOperation, which then submits nothing.
 */
#include "zkprint.h"

#include <cairo-pdf.h>
#include <cairo.h>

#include <atomic>
#include <mutex>

#include "zkcups.h"

namespace zk::appkit {
namespace {
std::atomic<PrintSystem*> g_system{nullptr};

cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}
}  // namespace

PrintSystem& PrintSystem::current() {
  static CupsPrintSystem* cups = new CupsPrintSystem;  // never destroyed
  PrintSystem* s = g_system.load();
  return s ? *s : *cups;
}

void PrintSystem::setCurrent(PrintSystem* system) { g_system.store(system); }

PrintInfo& PrintInfo::shared() {
  static PrintInfo* info = [] {
    auto* i = new PrintInfo;
    if (auto name = PrintSystem::current().defaultPrinter()) i->setPrinter(*name);
    return i;
  }();
  return *info;
}

void PrintInfo::setPrinter(const std::string& name) {
  printer = name;
  // The name is kept even when its paper is unknown; the page is then 612 x 792 points.
  paper = PrintSystem::current().paperSize(name).value_or(kFallbackPaper);
}

std::string renderPDF(Size page, const std::function<void(cairo_t*)>& draw) {
  std::string out;
  cairo_surface_t* s = cairo_pdf_surface_create_for_stream(append, &out, page.width, page.height);
  cairo_t* cr = cairo_create(s);
  if (draw) draw(cr);
  cairo_show_page(cr);
  bool ok = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
  cairo_destroy(cr);
  // Finishing writes the rest of the PDF through append, so out must still exist here and the
  // surface's status is read only afterwards.
  cairo_surface_finish(s);
  ok = ok && cairo_surface_status(s) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  return ok ? out : std::string();
}

bool runPrintOperation(const PrintInfo& info, double imageX, double imageY, Size image,
                       const std::function<void(cairo_t*)>& draw) {
  if (info.printer.empty()) return false;
  PageJob job{info.printer, info.paper, imageX, imageY, image, renderPDF(info.paper, draw)};
  if (job.pdf.empty()) return false;
  return PrintSystem::current().submit(job);
}

}  // namespace zk::appkit
