// Standard alerts. Nobody sits at the screen of a scanning host: the alert
// writes its two texts to standard error and answers as if the user had
// pressed the default button (OK), at once.
//
// Implemented in the zkclock shared library. Not included by Carbon.h.
#pragma once
#include "MacTypes.h"
#include "zkclock.h"

typedef SInt16 AlertType;
constexpr AlertType kAlertStopAlert = 0;
constexpr AlertType kAlertNoteAlert = 1;
constexpr AlertType kAlertCautionAlert = 2;
constexpr AlertType kAlertPlainAlert = 3;

// Item numbers of the buttons (the answer in *outItemHit).
constexpr SInt16 kAlertStdAlertOKButton = 1;
constexpr SInt16 kAlertStdAlertCancelButton = 2;
constexpr SInt16 kAlertStdAlertOtherButton = 3;
constexpr SInt16 kAlertStdAlertHelpButton = 4;

// Button texts: a Pascal string, or one of these markers cast to the pointer.
constexpr intptr_t kAlertDefaultOKText = -1;
constexpr intptr_t kAlertDefaultCancelText = -1;
constexpr intptr_t kAlertDefaultOtherText = -1;

constexpr UInt16 kWindowDefaultPosition = 0;

struct AlertStdAlertParamRec {
  bool movable;
  bool helpButton;
  void* filterProc;  // never called
  ConstStr255Param defaultText;
  ConstStr255Param cancelText;
  ConstStr255Param otherText;
  SInt16 defaultButton;
  SInt16 cancelButton;
  UInt16 position;
};

// Writes "<error>: <explanation>" (Pascal strings; null ones are left out)
// to stderr and answers noErr with *outItemHit = the default button of
// param (kAlertStdAlertOKButton when param is null or names none).
ZKCLOCK_API OSErr StandardAlert(AlertType inAlertType, ConstStr255Param error, ConstStr255Param explanation,
                                const AlertStdAlertParamRec* param, SInt16* outItemHit);
// Alerts shown since the process started (for tests).
ZKCLOCK_API int zkAlertsShown();
