// A velkdriver bundle without RTFlowCtrl: its code loads, its entry point is
// missing.
extern "C" __attribute__((visibility("default"))) int RTFlowControl() { return 0; }
