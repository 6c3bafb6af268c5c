// The system's printers through libcups: the CUPS destinations (none
// without a scheduler) and the printers named in our own preference domain
// "com.zk.printers" (printer name to an ipp:// or ipps:// URI). A printer
// name only ever reaches libcups calls, never a command line.
#pragma once
#include "zkprint.h"

namespace zk::appkit {

inline constexpr const char* kPrinterDomain = "com.zk.printers";

class ZKAK_API CupsPrintSystem : public PrintSystem {
 public:
  std::vector<std::string> printerNames() override;
  std::optional<std::string> defaultPrinter() override;
  std::optional<Size> paperSize(const std::string& printer) override;
  // One job: "print-scaling" none where the printer knows it, one PDF
  // document, never a "copies" attribute.
  bool submit(const PageJob& job) override;
};

}  // namespace zk::appkit
