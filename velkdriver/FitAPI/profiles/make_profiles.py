#!/usr/bin/env python3
"""Writes the driver's built-in profile texts (37 .ini files, LF line ends).

The build turns each into a CR-only byte array; a test runs this script into a
scratch folder and fails when the committed files differ from its output.

Usage: make_profiles.py [output folder]   (default: the folder of this script)

Line order follows the parser's prefix rules: a key that is the beginning of a
longer key of the same group stands directly before it and is looked up first;
[MotorSetting], [ACC] and [DEC] stand before every curve group; ADCCLKP2
stands before ADCCLKP2E. Keys the driver looks up with a trailing blank (the
fixed-PWM keys, UseFixedPwm) get entries with values other than their
defaults, so a test can show that the lookup never reaches them.
"""
import os
import re
import sys

VENDOR_HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                             "quillon", "common", "ZKVendor.h")

RESOLUTIONS = [2400, 1200, 600, 300, 200, 100]

# The platen the profiles are made for is the simulated scanner's: the
# reference frame's right edge and the white strip's end, in inches.
PLATEN_HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                             "simulators", "rts8822", "zksim_rts8822.h")


def platen_milli(name):
    text = open(PLATEN_HEADER).read()
    return round(float(re.search(r"\b%s\s*=\s*([0-9.]+)" % name, text).group(1)) * 1000)


def vendor_ids():
    text = open(VENDOR_HEADER).read()
    vid = int(re.search(r"kZKUsbVendorId\s*=\s*(0x[0-9A-Fa-f]+)", text).group(1), 16)
    pid = int(re.search(r"kZKRts8822ProductId\s*=\s*(0x[0-9A-Fa-f]+)", text).group(1), 16)
    return vid, pid


def text(groups):
    lines = []
    for name, entries in groups:
        lines.append("[%s]" % name)
        for key, value in entries:
            lines.append("%s=%s" % (key, value))
    return "\n".join(lines) + "\n"


def fit_calibrate():
    vid, pid = vendor_ids()
    platform = [
        ("CCDType", "-1 1 0"),
        ("WarmupT1", "0"),
        ("WarmupT2", "0"),
        ("ZKGammaEnable", "1"),
        ("HiGainDefaultPwm", "38"),
        ("LoGainDefaultPwm", "18"),
    ]
    # Looked up with a trailing blank, so never read: values unlike the defaults.
    for suffix, value in (("", 30), ("_TA", 26), ("_NEG", 26)):
        for ccd in ("T", "S"):
            for usb in ("USB2", "USB1"):
                platform.append(("%s_%sFixedPwm%s" % (ccd, usb, suffix), str(value)))
    platform += [
        ("PID&VID", "0x%08X" % ((vid << 16) | pid)),
        ("UseFixedPwm", "0"),
        ("TA_StripToScan", "1392 1464 1800 1920"),
        ("IsPreviewScan", "0"),
        ("DumpShadingData", "0"),
    ]
    lamps = []
    for usb in ("USB2", "USB1"):
        for dpi in RESOLUTIONS:
            lamps += [("%s_Lamp_Max_%d" % (usb, dpi), "170"), ("%s_Lamp_Min_%d" % (usb, dpi), "150")]
        for dpi in RESOLUTIONS:
            lamps.append(("%s_PWM_%d" % (usb, dpi), "38"))
    check = [
        ("Preview_Diff", "100"), ("Preview_Interval", "200"), ("Preview_TotTime", "5000"),
        ("Flb_Diff", "300"), ("Flb_Interval", "200"), ("Flb_TotTime", "5000"),
        ("Tma_Diff", "0"), ("Tma_Interval", "200"), ("Tma_TotTime", "25000"),
    ]
    autoref = [
        ("AutoFindRefPos", "1"), ("LEROffset", "0"), ("SEROffset", "0"), ("SaveAutoRefFile", "0"),
        ("AutoRef_X", "0"), ("AutoRef_Y", "0"), ("ExternBoundary", "40"),
        ("T2952_StartEffectivePixel_2400", "134\t64"),
        ("T2952_StartEffectivePixel_1200", "64"), ("T2952_StartEffectivePixel_600", "160"),
        ("S575_StartEffectivePixel_2400", "148"), ("S575_StartEffectivePixel_1200", "170"),
        ("S575_StartEffectivePixel_600", "172"),
    ]

    def pag():
        return [("Hi_PAGR", "3"), ("Hi_PAGG", "3"), ("Hi_PAGB", "3"),
                ("Lo_PAGR", "3"), ("Lo_PAGG", "3"), ("Lo_PAGB", "3")]

    def offsets():
        e = []
        for name, value in (("OffsetEven1", 256), ("OffsetOdd1", 256), ("OffsetEven2", 0), ("OffsetOdd2", 0)):
            for c in "RGB":
                e.append(("%s%s" % (name, c), str(value)))
        for ccd in ("S575", "T2952"):
            for dpi, v in ((200, 2), (300, 10), (600, 30)):
                e.append(("%s_OffsetPixelStart_%d" % (ccd, dpi), str(v)))
        return e

    # Every source searches its first offsets with the predicted start: the
    # step-model pass (the key's default, 3) steps by offset steps nothing
    # measures, so it cannot reach its target.
    offset_search = [
        ("CalibOffset1On", "2"), ("AdcOffQuickWay", "1"),
        ("OffsetAvgTargetR", "10"), ("OffsetAvgTargetG", "10"), ("OffsetAvgTargetB", "10"),
        ("OffsetTuneStep1", "5"), ("AdcOffPredictStart", "300"),
    ]
    reflective = [
        ("WStripXPos", "0"), ("WStripYPos", "0"), ("BStripXPos", "0"), ("BStripYPos", "0"),
        ("WRefR", "242"), ("WRefG", "238"), ("WRefB", "230"),
        ("BRefR", "10"), ("BRefG", "10"), ("BRefB", "10"),
        ("CalibPAGOn", "0"), ("AdcOffEvenOdd", "1"), ("CalibGain1On", "1"),
        ("CalibOffset2On", "0"), ("CalibGain2On", "0"), ("TotShading", "0"), ("WShadingOn", "3"),
    ] + offset_search + [
        ("BShadingOn", "-2"), ("BShadingHeight", "16"), ("WShadingHeight", "24"),
    ] + offsets() + pag()
    for usb in ("U2", "U1"):
        for ccd in ("S", "T"):
            for depth in ("8B", "16B"):
                for dpi in RESOLUTIONS:
                    for c in "RGB":
                        reflective.append(("%s_%s_%s_%dD_Cut_%s" % (usb, ccd, depth, dpi // 100, c), "-15"))
    # The adapter's clear strip lies past the film window's top (3.6 in) and
    # above the film (3.95 in): 3.7 in at 2400 steps per inch.
    film_strip = [("WStripXPos", "0"), ("WStripYPos", "8880")]
    transparent = film_strip + [("BShadingOn", "1"),
                                 ("BShadingPreDiffR", "2"), ("BShadingPreDiffG", "2"), ("BShadingPreDiffB", "2")] + offset_search + offsets() + pag()
    negative = film_strip + offset_search + offsets() + pag()
    return text([
        ("PLATFORM", platform),
        ("Sony_Lamp", lamps),
        ("Toshiba_Lamp", lamps),
        ("CheckStable", check),
        ("AutoRefPos", autoref),
        ("CalibReflective", reflective),
        ("CalibTransparent", transparent),
        ("CalibNegativeFilm", negative),
        ("ScanInfo", [("ParkHomeAfterCalib", "1")]),
        ("SCAN_CALI", [("Enable", "0")]),
        ("TestThroughput", [("Enable", "0")]),
    ])


KINDS = ["Color", "Gray", "TAColor", "TAGray", "NegColor", "NegGray"]


def scan_mode(kind, position, ccd, usb2):
    dpi = RESOLUTIONS[position - 1]
    grey = kind.endswith("Gray")
    # Exposure grows with resolution; a slower link doubles it.
    ctpc = {2400: 24499, 1200: 12999, 600: 6999, 300: 5499, 200: 5499, 100: 5499}[dpi]
    if not usb2:
        ctpc = ctpc * 2 + 1
    timing = position + (6 if grey else 0)
    return [
        ("SampleRate", "1" if grey else "0"),
        ("SystemClock", "3"),
        ("CTPC", "%d %d" % (ctpc, ctpc + 500)),
        ("MultiExposure", "1"),
        ("MultiExposureFor16BitMode", "1"),
        ("MultiExposureForFullSpeed", "1"),
        ("EXPT1", "0"), ("EXPT2", "0"), ("EXPT3", "0"),
        ("MEXPT1", "0"), ("MEXPT2", "0"), ("MEXPT3", "0"),
        ("DummyLine", "1"),
        ("ScanMotorStepType", "%d" % min(3, position // 2)),
        ("MotorPlus", "0"),
        ("Timing", "%d" % timing),
        ("MotorCurve", "%d" % position),
        ("MotorBackStep", "40"),
        ("MSI", "16"),
        ("MRI", "1"),
        ("SkipLineCount", "0"),
    ]


def main_profile(ccd, usb2):
    scan_param = [
        ("StartPos", "0"), ("LeftLeading", "0"),
    ]
    # Without 100 dpi lumping (100DpiLumping=0) the driver calibrates 100 dpi
    # at 200 and counts its reference offset in 200 dpi pixels (halving it
    # for the scan window), as the reference search leaves it.
    for dpi in (100, 200, 300, 600, 1200, 2400):
        scan_param.append(("SER_%d" % dpi, str((200 if dpi == 100 else dpi) * platen_milli("kFrameEnd") // 1000)))
    for dpi in (100, 200, 300, 600, 1200, 2400):
        scan_param.append(("LER_%d" % dpi, str(dpi * platen_milli("kStripEnd") // 1000)))
    scan_param += [("ArrangeLine", "2"), ("Calibrate", "2"), ("Throughput", "0"), ("ScanWhiteBoard", "0"),
                   ("Compression", "0")]
    for row in (1, 2):
        for ch in (1, 2, 3):
            scan_param.append(("EDCG%d%d" % (row, ch), "0"))
    for row in (1, 2):
        for ch in (1, 2, 3):
            # The second row's odd entries for channels 2 and 3 begin with the
            # digit zero, so ODCG22 and ODCG23 read their default.
            first = "0" if (row == 2 and ch > 1) else "O"
            scan_param.append(("%sDCG%d%d" % (first, row, ch), "0"))
    for row in (1, 2):
        for ch in (1, 2, 3):
            scan_param.append(("VGAG%d%d" % (row, ch), "4"))
    scan_param += [("PAG1", "3"), ("PAG2", "3"), ("PAG3", "3")]
    scan_param += [
        ("PwmLampEnabled", "1"), ("PwmLampLevel", "0"),
        ("PwmLampFrequencyFLB1200", "0"), ("PwmLampDutyCycleFLB1200", "0"),
        ("PwmLampFrequencyFLB600", "0"), ("PwmLampDutyCycleFLB600", "0"),
        ("PwmLampFrequencyTA1200", "0"), ("PwmLampDutyCycleTA1200", "0"),
        ("PwmLampFrequencyTA600", "0"), ("PwmLampDutyCycleTA600", "0"),
        ("PwmLampFrequencyNEG1200", "0"), ("PwmLampDutyCycleNEG1200", "0"),
        ("PwmLampFrequencyNEG600", "0"), ("PwmLampDutyCycleNEG600", "0"),
        ("SSCGEnable", "0"), ("SSCGMode", "0"), ("SSCGClockControl", "0"), ("100DpiLumping", "0"),
        ("TA_X_START", "0"), ("TA_Y_START", "0"),
        ("EnableWarmup", "0 1"), ("WriteWarmupFile", "0"), ("DeltaPwm", "2"), ("WarmupTime", "60"),
        ("CheckInterval", "2"), ("StableDiff", "2"),
        ("nMaxTarget", "170 150"), ("nMaxTargetTA", "170"), ("nMaxTargetNEG", "170"),
        ("nMinTarget", "150"), ("nMinTargetTA", "150"), ("nMinTargetNEG", "150"),
        ("PwmUsed", "0"),
        ("600DpiGainControl", "0"), ("600DpiGainControl_TA", "0"), ("600DpiGainControl_NEG", "0"),
        ("MLOCK", "0"), ("CRVS", "0"), ("VRTS", "0"), ("VRMS", "0"), ("VRBS", "0"), ("MCLKIOC", "0"),
    ]
    pwm = [("PWM_%d" % dpi, "38") for dpi in RESOLUTIONS]
    platform = [
        ("SensorType", "1"), ("SensorEvenOddDistance", "4"),
        ("RealSensorResolution", "2400"), ("MotorResolution", "2400"),
        ("LampOffTimer", "5"), ("LampWarmupCheckLevel", "0"),
        ("BinaryThresholdH", "128"), ("BinaryThresholdL", "127"),
        ("BaseTargetCode", "0xF0F0F0"),
        ("MotorMoveCount", "2"), ("MotorCount", "8"), ("TimingCount", "12"),
        ("SensorLineDistance", "12"), ("MotorType", "0"), ("MotorPWMFrequency", "30"),
        ("RGBChannelOrder", "123"), ("SensorChannelColor", "123"), ("SensorChannelGray", "2"),
    ]
    for kind in KINDS:
        platform.append(("Scan%sCount" % kind, "6"))
        for i, dpi in enumerate(RESOLUTIONS, 1):
            platform.append(("Scan%sMode%d" % (kind, i), str(dpi)))
    groups = [("SCAN_PARAM", scan_param)]
    if not (ccd == "t" and usb2):
        groups.append(("USB1_PWM", pwm))
    if not (ccd == "t" and not usb2):
        groups.append(("USB2_PWM", pwm))
    groups += [
        ("WaveTest", [("Wave_XStart", "0"),
                      ("Wave_T2952_XDummy_2400", "64"), ("Wave_T2952_XDummy_1200", "32"),
                      ("Wave_T2952_XDummy_600", "16"), ("Wave_S575_XDummy_2400", "64"),
                      ("Wave_S575_XDummy_1200", "32"), ("Wave_S575_XDummy_600", "16")]),
        ("DMA_PARAM", [("DMASetLength", "0x7C0000"), ("DMABufferSize", "0x400000")]),
        ("SCAN_CALI", [("Enable", "0")]),
        ("TRUE_GRAY_PARAM", [("ShadingBase", "100"), ("ShadingFact1", "30"), ("ShadingFact2", "59"),
                             ("ShadingFact3", "11")]),
        ("CALI_PARAM", [("LineDarLampOff", "0"), ("LineDarkLevel1", "5"), ("LineDarkLevel2", "4"),
                        ("PixelDarkLevel", "0xFFFF"), ("PixelDarkScanLines", "20"),
                        ("PixelDarkDiscardPercent", "35"), ("WaitTimeAfterPixelDark", "0"),
                        ("DiscardWhitePercent", "100"), ("DiscardBlackPercent", "50")]),
        ("FLB_FIND_EDGE", [("ExposureTime", "7000"), ("ScanYStart", "10"), ("ScanYLines", "55"),
                           ("FindLerMethod", "1"), ("FindLerStart", "4800"), ("FindLerEnd", "5400"),
                           ("CheckOffsetSER", "-15"), ("FindSerCheckLines", "15"), ("FindSerStart", "0"),
                           ("FindSerEnd", "1200"), ("FindSerMethod", "0"), ("OffsetToSer", "0"),
                           ("OffsetToLer", "130")]),
        ("DummyLine", [("DummyLine", "1")]),
        ("MoveMotorSetting", [("BaseSpeedPPS", "700"), ("BaseSpeedMotorMove", "1"),
                              ("HighSpeedMotorMove", "2"), ("ParkHomeMotorMove", "2"),
                              ("ChangeMotorCurrent", "0")]),
        ("PlatForm", platform),
        ("MotorMove1", [("SystemClock", "3"), ("ScanMotorStepType", "0"), ("MotorCurve", "7"),
                        ("CTPC", "5499")]),
        ("MotorMove2", [("SystemClock", "3"), ("ScanMotorStepType", "1"), ("MotorCurve", "8"),
                        ("CTPC", "2999")]),
    ]
    for kind in KINDS:
        for i in range(1, 7):
            groups.append(("Scan%sMode%d" % (kind, i), scan_mode(kind, i, ccd, usb2)))
    groups.append(("ScanInfo", [("Version", "1")]))
    return text(groups)


def curve(max_speed, start, count):
    """A falling step table from `start` towards `max_speed` over `count` steps."""
    steps = []
    for i in range(count):
        v = start - (start - max_speed) * i // max(1, count - 1)
        steps.append(v)
    entries = [("MaxSpeed", str(max_speed)), ("Count", str(count))]
    entries += [("Step%d" % (i + 1), str(v)) for i, v in enumerate(steps)]
    return entries


def motor_curve(n):
    # Curves 5, 7 and 8 park with their smearing acceleration; curve 8 also
    # decelerates normal scans with its buffer-full curve. Smearing curves are
    # never shared otherwise.
    park_shares_smear = n in (5, 7, 8)
    acc = [("NormalScan", "1"), ("Smearing", "2"), ("ParkHome", "2" if park_shares_smear else "3")]
    acc_count = 2 if park_shares_smear else 3
    if n == 8:
        dec = [("NormalScan", "1"), ("ScanBufferFull", "1"), ("Smearing", "2"), ("ParkHome", "3")]
        dec_count = 3
    else:
        dec = [("NormalScan", "1"), ("ScanBufferFull", "2"), ("Smearing", "3"), ("ParkHome", "4")]
        dec_count = 4
    top = 1500 + 250 * n
    groups = [
        ("MotorSetting", [("AccCurveCount", str(acc_count)), ("DecCurveCount", str(dec_count))]),
        ("ACC", acc),
        ("DEC", dec),
    ]
    for i in range(1, acc_count + 1):
        groups.append(("AccCurve%d" % i, curve(top - 100 * i, 8000 + 500 * i, 12 + 4 * i)))
    for i in range(1, dec_count + 1):
        groups.append(("DecCurve%d" % i, curve(top - 100 * i, 6000 + 250 * i, 6 + 2 * i)))
    return text(groups)


def hex9(v):
    return "0x%09X" % v


def timing(ccd, n):
    entries = [
        ("SensorResolution", hex9(2400)),
        ("CNPP", hex9(5)),
        ("CDSS1", hex9(0x10 + n)), ("CDSC1", hex9(0x05)), ("CDSS2", hex9(0x20 + n)), ("CDSC2", hex9(0x06)),
        ("CVTRP1", hex9(1)), ("CVTRP2", hex9(0)), ("CVTRP3", hex9(1)),
        ("CVTRW", hex9(0x0C)), ("CVTRBPW", hex9(0x0A)), ("CVTRFPW", hex9(0x08)),
        ("CLAMPS", hex9(0x000100 + n)), ("CLAMPE", hex9(0x000200 + n)),
        ("ADCCLKP1", hex9(0x3FFFF0000 if ccd == "s" else 0x1E1E1E1E1)),
        ("ADCCLKP2", hex9(0x00FFFF000)),
        ("ADCCLKP2E", hex9(1 if n % 2 else 0)),
    ]
    for ph in range(6):
        entries += [
            ("CPH%dP1" % ph, hex9(0xDFF000000 if ph == 0 else (0x0F0F0F0F0 >> ph))),
            ("CPH%dP2" % ph, hex9(0x0000FFFFF << ph)),
            ("CPH%dPS" % ph, hex9(ph % 2)),
            ("CPH%dGE" % ph, hex9((ph + 1) % 2)),
            ("CPH%dGO" % ph, hex9(1 if ph < 2 else 0)),
        ]
    return text([("Timing", entries)])


def all_texts():
    texts = {"FitCalibrate.ini": fit_calibrate()}
    texts["s_RtIniFile.ini"] = main_profile("s", True)
    texts["t_RtIniFile.ini"] = main_profile("t", True)
    texts["s_USB1IniFile.ini"] = main_profile("s", False)
    texts["t_USB1IniFile.ini"] = main_profile("t", False)
    for n in range(1, 9):
        texts["MotorCurve%d.ini" % n] = motor_curve(n)
    for ccd in ("s", "t"):
        for n in range(1, 13):
            texts["%s_Timing%d.ini" % (ccd, n)] = timing(ccd, n)
    return texts


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    os.makedirs(out, exist_ok=True)
    for name, body in all_texts().items():
        with open(os.path.join(out, name), "w", newline="\n") as f:
            f.write(body)


if __name__ == "__main__":
    main()
