// Duplora: the workflow step that prints every scanned page the chosen
// number of times on the chosen printer, each image at its own size centred
// on the page, one job per image and copy, and passes its input on.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "AMBundleAction.h"
#include "zkimage.h"
#include "zkprint.h"

typedef struct _cairo cairo_t;

namespace duplora {

using zk::automator::Value;

// "Copies" above this print this many, with a log line: each copy is a job
// of its own, so a stray count would keep a printer busy for ever.
inline constexpr int64_t kMaxCopies = 9999;

// The count a "Copies" value gives: an integer, a real (truncated) or a
// text's leading integer (0 when it has none); nullopt for other kinds.
std::optional<int64_t> copiesFrom(const Value& value);

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};

class ZKScanAppPrintView {
 public:
  explicit ZKScanAppPrintView(Rect frame) : frame_(frame) {}  // initWithFrame:
  void setImage(std::shared_ptr<zk::appkit::Image> image) { image_ = std::move(image); }
  void setPrintInfo(const zk::appkit::PrintInfo& info) { printInfo_ = info; }
  const zk::appkit::PrintInfo& printInfo() const { return printInfo_; }

  // Sets the image, keeps a copy of the settings with all four margins 0
  // and runs a print operation of this view without panels.
  bool printImageWithPrintInfo(std::shared_ptr<zk::appkit::Image> image, const zk::appkit::PrintInfo& info);
  bool printImage(std::shared_ptr<zk::appkit::Image> image);
  // Draws the image unscaled at imageOrigin(), source over, opacity 1.
  void drawRect(cairo_t* cr, Rect dirty);
  // Where drawRect puts the image: centred in the bounds, each coordinate
  // rounded to single precision; the bounds' origin is not added.
  std::pair<double, double> imageOrigin() const;

  // Nothing for a null image; otherwise a view framed to the settings'
  // paper prints it with those settings (the shared ones for the first).
  static bool printImageClass(std::shared_ptr<zk::appkit::Image> image);
  static bool printImageClass(std::shared_ptr<zk::appkit::Image> image, const zk::appkit::PrintInfo& info);
  // The image alone as a PDF page of its own size; "" for a null image.
  static std::string printImageToPDF(std::shared_ptr<zk::appkit::Image> image);

 private:
  Rect frame_;
  std::shared_ptr<zk::appkit::Image> image_;
  zk::appkit::PrintInfo printInfo_;
};

class PrinterPopupDataSource {
 public:
  // Connected by the interface file; may stay unset.
  zk::automator::AMBundleAction* action = nullptr;

  std::vector<std::string> printerList();
  std::optional<std::string> defaultPrinter();
  // Without an action the default, unrecorded; otherwise "Printer", and
  // when that is absent the default, which is then stored as "Printer".
  std::optional<std::string> selectedPrinter();
  // Stores the name as "Printer" and makes that printer the shared
  // settings' printer; nothing for no name or without an action.
  void setSelectedPrinter(const std::optional<std::string>& name);
};

class LocalizationDataSource {
 public:
  std::string printerLabelText() const { return "Print to:"; }
  std::string copiesLabelText() const { return "Copies:"; }
};

class Duplora : public zk::automator::AMBundleAction {
 public:
  Duplora() { printerPopup_.action = this; }
  // Prints and answers the input unchanged. No error is ever reported.
  Value run(const Value& input, AMBundleAction* fromAction, std::string* error) override;
  // The pop-up's choice goes through its data source.
  void chooseInInterface(const std::string& key, const Value& value) override;

  int64_t copies();
  // The running application's scan parameters, or a none value.
  Value wfParams();
  static std::string scanParametersPath();

  PrinterPopupDataSource& printerPopup() { return printerPopup_; }
  LocalizationDataSource& labels() { return labels_; }

 private:
  PrinterPopupDataSource printerPopup_;
  LocalizationDataSource labels_;
};

}  // namespace duplora
