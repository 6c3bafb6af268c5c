// Printing: the system's printers, the process's shared print settings, and
// print operations that render one page as PDF and hand it to a printer as
// one job. The system's printers are reached through a PrintSystem; the
// real one speaks to CUPS (zkcups.h), tests put a recorder in its place.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zkappkit.h"

typedef struct _cairo cairo_t;

namespace zk::appkit {

struct Size {
  double width = 0, height = 0;
  bool operator==(const Size&) const = default;
};

// One page for one job, with where the image on it went (for recorders).
struct PageJob {
  std::string printer;
  Size page;
  double imageX = 0, imageY = 0;
  Size image;
  std::string pdf;
};

class ZKAK_API PrintSystem {
 public:
  virtual ~PrintSystem() = default;
  virtual std::vector<std::string> printerNames() = 0;
  virtual std::optional<std::string> defaultPrinter() = 0;
  // The printer's default paper in whole points; nullopt when unknown.
  virtual std::optional<Size> paperSize(const std::string& printer) = 0;
  // One job holding the page's PDF. False when the printer refused it.
  virtual bool submit(const PageJob& job) = 0;

  // The one in force: CUPS unless a test set another.
  static PrintSystem& current();
  static void setCurrent(PrintSystem* system);  // nullptr: CUPS again
};

// The paper used when no printer names one: US Letter.
inline constexpr Size kFallbackPaper{612, 792};

// Print settings: printer, paper and margins.
class ZKAK_API PrintInfo {
 public:
  // The process's shared settings, made on first use with the system's
  // default printer and its paper.
  static PrintInfo& shared();

  std::string printer;  // "" for none
  Size paper = kFallbackPaper;
  double topMargin = 72, bottomMargin = 72, leftMargin = 72, rightMargin = 72;

  // Makes the printer of that name this settings' printer, its paper too.
  void setPrinter(const std::string& name);
};

// Renders one PDF page of the given size, drawn by `draw` (cairo's origin
// at the page's top left, units of points). "" when cairo fails.
ZKAK_API std::string renderPDF(Size page, const std::function<void(cairo_t*)>& draw);

// A print operation without panels: renders the page as PDF at the
// settings' paper size and submits it to the settings' printer as one job.
// False when there is no printer or the job was refused.
ZKAK_API bool runPrintOperation(const PrintInfo& info, double imageX, double imageY, Size image,
                                const std::function<void(cairo_t*)>& draw);

}  // namespace zk::appkit
