/*
 * Prints each image file named in the input list, going through the whole list once per copy. The
 * count comes from the scan parameters of the running application first and from the action's own
 * parameters second. Each picture gets a temporary view as large as the paper, which centres the
 * image, drops the margins and passes its drawing code to the print operation. The printer pop-up
 * meets this path in the shared print settings: choosing a printer changes them, and each job
 * copies them when it starts.
 */
#include "Duplora.h"

#include <cairo.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "zknslog.h"
#include "zkpath.h"

namespace duplora {

std::optional<int64_t> copiesFrom(const Value& value) {
  if (const int64_t* i = value.asInteger()) return *i;
  if (const double* d = value.asReal()) {
    // NaN fails both range tests below and would reach the cast, where converting it is undefined.
    if (std::isnan(*d)) return 0;
    // The limits lie just inside the int64_t range of about 9.223e18, so the cast only sees values
    // that fit. It drops the fraction: 2.9 gives 2 and -2.9 gives -2.
    if (*d >= 9.2e18) return INT64_MAX;
    if (*d <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(*d);
  }
  if (const std::string* s = value.asString()) {
    errno = 0;
    long long n = std::strtoll(s->c_str(), nullptr, 10);  // leading integer; overflow clamps
    return static_cast<int64_t>(n);
  }
  if (const bool* b = value.asBoolean()) return *b ? 1 : 0;
  return std::nullopt;
}

std::string Duplora::scanParametersPath() {
  return zk::zkpath("~/Library/Preferences/com.zk.workflow.scanparameters.plist");
}

// The file is parsed anew on each call, so a changed count takes effect on the next run. An
// unreadable file, a root that is no dictionary and a missing entry all end as a none value, so
// one asDict() test is enough for callers.
Value Duplora::wfParams() {
  auto parsed = zk::plist::parseFile(scanParametersPath());
  auto root = parsed.ok() ? parsed.value.asDict() : nullptr;
  if (!root) return Value();
  Value entry = root->get(mainBundleIdentifier());
  return entry.asDict() ? entry : Value();
}

int64_t Duplora::copies() {
  std::optional<int64_t> n;
  Value entry = wfParams();
  if (entry.asDict() && entry.asDict()->contains("Copies")) n = copiesFrom(entry.asDict()->get("Copies"));
  // Reached when the scan parameters have no "Copies" or one of a kind copiesFrom refuses. A 0
  // from there is still an answer and is not replaced by the action's own value.
  if (!n && parameters().asDict()->contains("Copies")) n = copiesFrom(parameters().asDict()->get("Copies"));
  int64_t count = n.value_or(1);
  if (count > kMaxCopies) {
    zk::ns::NSLog("Duplora: " + std::to_string(count) + " copies asked for; printing " + std::to_string(kMaxCopies));
    count = kMaxCopies;
  }
  return count;
}

Value Duplora::run(const Value& input, AMBundleAction*, std::string*) {
  if (input.isNone()) return Value();
  auto list = input.asArray();
  if (!list || list->empty()) return input;
  int64_t n = copies();
  // A count of 0 or less still prints once, so a "Copies" text without a leading number gives one
  // copy.
  if (n <= 0) n = 1;
  // Collated: the whole list once, then again.
  for (int64_t copy = 0; copy < n; ++copy) {
    for (const auto& item : *list) {
      const std::string* path = item.asString();
      if (!path) continue;
      // The file is opened again for each copy: two copies of a and b open a, b, a, b. A file that
      // gives no valid image is skipped, and the print result is not looked at, so the rest of the
      // list still prints.
      auto image = zk::appkit::Image::open(*path);
      if (image && image->isValid()) ZKScanAppPrintView::printImageClass(image);
    }
  }
  return input;
}

void Duplora::chooseInInterface(const std::string& key, const Value& value) {
  if (key == "Printer") {
    const std::string* name = value.asString();
    // A value that is not text becomes nullopt, which the data source ignores, so the earlier
    // choice stays.
    printerPopup_.setSelectedPrinter(name ? std::optional<std::string>(*name) : std::nullopt);
    return;
  }
  AMBundleAction::chooseInInterface(key, value);
}

// On 595 x 842 paper a 300 x 400 image starts at (147.5, 221). An image larger than the frame gets
// a negative origin and overhangs both sides equally: 700 wide gives x = -52.5.
std::pair<double, double> ZKScanAppPrintView::imageOrigin() const {
  if (!image_) return {0, 0};
  float x = static_cast<float>((frame_.width - image_->width()) * 0.5);
  float y = static_cast<float>((frame_.height - image_->height()) * 0.5);
  return {x, y};
}

void ZKScanAppPrintView::drawRect(cairo_t* cr, Rect) {
  if (!image_ || !image_->surface()) return;
  auto [x, y] = imageOrigin();
  cairo_save(cr);
  // Moved before scaling, so the offset counts in points and not in image pixels. A 2480 pixel
  // scan that is 595.2 points wide is then scaled by 0.24.
  cairo_translate(cr, x, y);
  // Pixels to points at the image's own resolution: its own size, unscaled.
  cairo_scale(cr, image_->width() / image_->pixelsWide(), image_->height() / image_->pixelsHigh());
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_set_source_surface(cr, image_->surface(), 0, 0);
  cairo_paint_with_alpha(cr, 1.0);
  cairo_restore(cr);
}

bool ZKScanAppPrintView::printImageWithPrintInfo(std::shared_ptr<zk::appkit::Image> image,
                                                 const zk::appkit::PrintInfo& info) {
  // Must come before imageOrigin() and the size below, which both read image_.
  setImage(std::move(image));
  // The settings passed in may be the shared ones; only this copy loses its margins.
  zk::appkit::PrintInfo copy = info;
  copy.topMargin = copy.bottomMargin = copy.leftMargin = copy.rightMargin = 0;
  printInfo_ = copy;
  auto [x, y] = imageOrigin();
  zk::appkit::Size size = image_ ? zk::appkit::Size{image_->width(), image_->height()} : zk::appkit::Size{};
  // The callback holds this, so it may run only while the view lives; in printImageClass the view
  // is a local.
  return zk::appkit::runPrintOperation(printInfo_, x, y, size, [this](cairo_t* cr) { drawRect(cr, frame_); });
}

bool ZKScanAppPrintView::printImage(std::shared_ptr<zk::appkit::Image> image) {
  return printImageWithPrintInfo(std::move(image), zk::appkit::PrintInfo::shared());
}

bool ZKScanAppPrintView::printImageClass(std::shared_ptr<zk::appkit::Image> image) {
  return printImageClass(std::move(image), zk::appkit::PrintInfo::shared());
}

bool ZKScanAppPrintView::printImageClass(std::shared_ptr<zk::appkit::Image> image,
                                         const zk::appkit::PrintInfo& info) {
  if (!image) return false;
  ZKScanAppPrintView view(Rect{0, 0, info.paper.width, info.paper.height});
  return view.printImageWithPrintInfo(std::move(image), info);
}

std::string ZKScanAppPrintView::printImageToPDF(std::shared_ptr<zk::appkit::Image> image) {
  if (!image) return "";
  // The frame equals the image, so the origin works out as (0, 0) and the picture fills the page.
  ZKScanAppPrintView view(Rect{0, 0, image->width(), image->height()});
  view.setImage(image);
  return zk::appkit::renderPDF({image->width(), image->height()},
                               [&](cairo_t* cr) { view.drawRect(cr, view.frame_); });
}

std::vector<std::string> PrinterPopupDataSource::printerList() {
  return zk::appkit::PrintSystem::current().printerNames();
}

std::optional<std::string> PrinterPopupDataSource::defaultPrinter() {
  const std::string& p = zk::appkit::PrintInfo::shared().printer;
  return p.empty() ? std::nullopt : std::optional<std::string>(p);
}

std::optional<std::string> PrinterPopupDataSource::selectedPrinter() {
  if (!action) return defaultPrinter();
  const Value stored = action->parameters().asDict()->get("Printer");
  if (const std::string* p = stored.asString()) return *p;
  auto d = defaultPrinter();
  // From here on the stored name answers, even if the default printer changes later.
  if (d) action->parameters().asDict()->set("Printer", Value(*d));
  return d;
}

void PrinterPopupDataSource::setSelectedPrinter(const std::optional<std::string>& name) {
  if (!name || !action) return;
  action->parameters().asDict()->set("Printer", Value(*name));
  // Print jobs take their settings from the shared ones, so storing the parameter alone would not
  // redirect them.
  zk::appkit::PrintInfo::shared().setPrinter(*name);
}

}  // namespace duplora

// C linkage keeps the symbol name unmangled for lookup by name. The caller receives an object made
// with new and owns it.
extern "C" __attribute__((visibility("default"))) zk::automator::AMBundleAction* ZKWorkflowActionCreate() {
  return new duplora::Duplora;
}
