#!/usr/bin/env python3
"""Writes the compiled-in piano table set "vorn-grand" (vorn.piano-tables/2).

Every field of the 88 keys (MIDI 21..108) is derived from piano physics: the
constants below are the knobs, each with the law it feeds. Change them and
re-run; the output is deterministic (same bytes on every run):

    python3 tools/piano-tables/generate.py            # writes data/files/piano/vorn-grand.json
    python3 tools/piano-tables/generate.py -o FILE

Only Python's standard library is used. Sources are the published piano
measurements collected for this project (Young 1952 on inharmonicity,
Railsback 1938 on stretch, Weinreich 1977 on coupled unisons and double decay,
Askenfelt, Chaigne and Suzuki on hammer contact, Conklin on strike ratio,
soundboard and longitudinal modes, Ege and Boutillon on soundboard loss);
numbers not found in print are physical estimates and say so.
"""

import argparse
import json
import math
import os

# ---------------------------------------------------------------- constants

SET_NAME = "vorn-grand"
FORMAT = "vorn.piano-tables/2"
MIDI_LO, MIDI_HI = 21, 108
REFERENCE_VELOCITY = 0.5625     # about mf, hammer near 2-3 m/s
SEED = 0x5EED_9A1A

# Inharmonicity of a stiff string: B = pi^3 E d^4 / (64 T L^2). Along the
# keyboard: a bass branch (wound strings, rises as pitch falls) plus Young's
# treble branch (B doubles every TREBLE_DOUBLING semitones above C4).
B_BASS = 2.4e-4                 # B of the bass branch at A0
B_C4 = 3.5e-4                   # Young: 1.2 cents on partial 2 of C4
TREBLE_DOUBLING = 8.0           # semitones; 9 or 10 gives a milder top octave

# Stretch tuning (Railsback curve), cents against equal temperament.
STRETCH_BASS_CENTS = -22.0      # at A0, quadratic from A3 (57) down
STRETCH_TREBLE_CENTS = 35.0     # at C8, power 2.5 from A4 (69) up
STRETCH_TREBLE_POWER = 2.5

PARTIAL_LIMIT_HZ = 20000.0      # keep partials below this
MAX_PARTIAL_ROWS = 96

# Strings per key (single, bichord, trichord) and the unison spread in cents
# that listeners prefer (Kirk 1959: 1-2 cents).
SINGLE_TOP, BICHORD_TOP = 27, 40
UNISON_CENTS = 1.2

# Two-stage decay (Weinreich): the in-phase normal mode of a unison loads the
# bridge N times harder (prompt sound), the others hardly move it (aftersound).
T60_FLOOR_INV = 1.0 / 80.0      # 1/T60 of the aftersound of a very low note
T60_HZ = 12000.0                # 1/T60 grows by f1/T60_HZ
PROMPT_RATIO = {1: 2.5, 2: 3.0, 3: 4.0}   # T60_after / T60_prompt by strings
LOSS_LINEAR = 3e-4              # string internal + air loss, 1/s per Hz
LOSS_QUADRATIC = 1e-7           # 1/s per Hz^2
SINGLE_MODE_RATIO = 0.8         # one mode once prompt and after T60 are this close
AFTER_GAIN = 0.2                # aftersound modes: -14 dB against the prompt
POLARISATION_GAIN = 0.15        # single strings: the second polarisation

# Hammer: strike ratio beta = d/L (Conklin; about 1/8 through mid-scale,
# 1/12..1/17 at C8) and contact time (Askenfelt, Chaigne: 4-5 ms at C1,
# below 1 ms at C7).
BETA_BASS, BETA_SLOPE = 0.122, 0.0002
BETA_TOP_DROP = 0.0464
CONTACT_C1_S = 4.5e-3
CONTACT_HALVING_KEYS = 30.0
FELT_EXPONENT = 0.3             # contact time ~ speed^-alpha (+-20 % over p..ff)
ROLLOFF = 2.0                   # half-sine pulse: -12 dB/oct above 1/tau
NOTCH_FLOOR = 0.05              # finite hammer width: notches no deeper than -26 dB

# Soundboard radiation relative to 1 kHz: -12 dB/oct below the first board
# mode (49 Hz on a concert grand), rising BOARD_RISE_DB per octave to 1 kHz.
BOARD_FIRST_HZ = 49.0
BOARD_RISE_DB = 4.5

KEY_LEVEL_DB = -12.0            # summed partial power of every key at the reference
TOP_OCTAVE_LEVEL_DB = -3.0      # the top octave is a little quieter

# Soundboard modes: plate modal density (about 0.1 modes/Hz on a grand below
# the rib frequency, much lower above), loss factor eta (T60 = 2.2/(eta f)).
BOARD_TOP_HZ = 3000.0
BOARD_RIB_HZ = 1100.0
BOARD_DENSITY_LOW, BOARD_DENSITY_HIGH = 0.1, 0.02
BOARD_ETA = 0.02
BODY_BELOW_DB = 20.0            # strongest board mode under the strongest partial (10-30 dB)
BODY_ROWS_BASS, BODY_ROWS_TREBLE = 68, 12

# Knock: structure modes (keybed, case, plate, board) 50 Hz..4 kHz driven by
# a pulse of KNOCK_PULSE_RATIO contact times.
KNOCK_STRUCTURE_MODES = 48
KNOCK_LO_HZ, KNOCK_HI_HZ = 50.0, 4000.0
KNOCK_PULSE_RATIO = 1.5
KNOCK_BANDWIDTH = 1.2           # modes below KNOCK_BANDWIDTH / pulse_s
KNOCK_MIN_MODES, KNOCK_MAX_MODES = 4, 33
KNOCK_ETA = 0.035
# Knock power under the tone: 20-35 dB in bass and middle, 10-20 dB in the
# top octave (from TOP_OCTAVE_KEY), reached over the octave below it.
KNOCK_BELOW_DB = 28.0           # bass and middle
TOP_OCTAVE_KEY = 96
KNOCK_TOP_OCTAVE_BELOW_DB = 19.5   # at TOP_OCTAVE_KEY
KNOCK_TOP_BELOW_DB = 15.0       # at the top key
KNOCK_VELOCITY_FACTOR = 1.3     # knock grows faster with velocity than tone
NOISE_BANDS_FROM_HZ = 100.0
NOISE_BANDWIDTH = 2.0           # third-octave bands below NOISE_BANDWIDTH / pulse_s
NOISE_MIN_BANDS, NOISE_MAX_BANDS = 3, 14
NOISE_BELOW_KNOCK_DB = 6.0
NOISE_ETA = 0.05

# Stereo image from the player's seat: bass left, treble right.
IMAGE_WIDTH = 0.65
IMAGE_CENTRE_HZ = 300.0         # the board moves as a whole below this
MIC_SPACING_M = 0.6
SOUND_SPEED = 343.0
SCATTER_FROM_HZ = 500.0
SCATTER_DB, SCATTER_RAD = 2.0, 0.5

# Longitudinal string modes: f_L1 = f0 / sqrt(strain), strain 0.4-0.6 %.
LONGITUDINAL_KEYS = [m for m in range(21, 73) if m != 69]
STRAIN = 0.0047                 # ratio 14.6, Conklin's E1
LONGITUDINAL_SECOND_BELOW_HZ = 5000.0
LONGITUDINAL_ETA = 0.01
LONGITUDINAL_BELOW_DB = 20.0
LONGITUDINAL_SPREAD = 0.2

# First-wave arrival (stiff-string dispersion) is written for the bass.
ARRIVAL_TOP = 47
ARRIVAL_BOARD_BASS, ARRIVAL_BOARD_TOP = 0.5, 0.2

# Dampers on 21..89 (to F6). The felt acts as a dashpot at x_d along the
# string: added rate D_n = D_key (0.3 + 1.4 sin^2(n pi x_d / L)).
DAMPER_TOP = 89
# Rate (1/s) the resting felt adds to the fundamental, geometric between these
# keys; with the string's own loss it gives a damped fundamental T60 of
# 0.5-1.4 s on 21..40, 0.14-0.35 s on 41..72 (three strings under the felt)
# and 0.07-0.17 s on 73..89 (est., no measured damper decay found).
DAMPER_FUNDAMENTAL_RATE = ((21, 5.0), (40, 13.0), (41, 20.0), (72, 45.0), (89, 90.0))
DAMPER_POSITION_BASS, DAMPER_POSITION_TOP = 0.2, 0.3
UNDAMPED_THUMP_DB = -120.0      # keys above DAMPER_TOP: no felt lands, no thump

# Felt strip under the hammers: longer contact k = 1 + 2 F (1 - v/2) and a
# broadband loss of STRIP_LOSS_DB per unit of felt.
STRIP_FELT = (0.25, 0.5, 0.75, 1.0)
STRIP_VELOCITY = (0.3125, 0.5625, 0.8125, 1.0)
STRIP_LOSS_DB = 4.5

# Role labels mark the keys a later measurement fit will use; they change no
# sound. The excluded keys have too few partials for a reliable fit.
ROLES_FITTED = list(range(21, 98, 4))
ROLES_HELD_OUT = list(range(23, 108, 12))
ROLES_EXCLUDED = [104, 108]

LN1000 = math.log(1000.0)

# ---------------------------------------------------------------- helpers


class SplitMix64:
    """Deterministic random numbers, independent of Python's own generator."""

    def __init__(self, seed):
        self.state = seed & 0xFFFFFFFFFFFFFFFF

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & 0xFFFFFFFFFFFFFFFF
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & 0xFFFFFFFFFFFFFFFF
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & 0xFFFFFFFFFFFFFFFF
        return z ^ (z >> 31)

    def uniform(self, lo=0.0, hi=1.0):
        return lo + (hi - lo) * (self.next() >> 11) / float(1 << 53)


def rng_for(m, salt):
    return SplitMix64(SEED ^ (m * 0x100000001B3) ^ (salt * 0x9E3779B9))


def sig(x, digits):
    """x rounded to `digits` significant digits (keeps the file small)."""
    assert math.isfinite(x), x
    if x == 0:
        return 0.0
    return float(f"{x:.{digits}g}")


def dec(x, places):
    assert math.isfinite(x), x
    r = round(x, places)
    return 0.0 if r == 0 else r


def db(x):
    return 20.0 * math.log10(x)


def wrap(angle):
    """Angle wrapped to (-pi, pi]."""
    a = math.fmod(angle + math.pi, 2 * math.pi)
    if a <= 0:
        a += 2 * math.pi
    return a - math.pi


def lerp_keys(m, lo_key, lo, hi_key, hi):
    t = min(1.0, max(0.0, (m - lo_key) / float(hi_key - lo_key)))
    return lo + (hi - lo) * t


# ---------------------------------------------------------------- physics


def f_equal(m):
    return 440.0 * 2.0 ** ((m - 69) / 12.0)


def inharmonicity(m):
    # Young: B ~ d^2 / (f0^2 L^4); treble doubles every 8 semitones, bass
    # rises again for wound strings.
    return B_BASS * 2.0 ** (-(m - 21) / 12.0) + B_C4 * 2.0 ** ((m - 60) / TREBLE_DOUBLING)


def stretch_cents(m):
    # Railsback: octaves stretched at both ends so partials of octave pairs match.
    if m < 57:
        return STRETCH_BASS_CENTS * ((57 - m) / 36.0) ** 2
    if m <= 69:
        return 0.0
    return STRETCH_TREBLE_CENTS * ((m - 69) / 39.0) ** STRETCH_TREBLE_POWER


def strings(m):
    return 1 if m <= SINGLE_TOP else 2 if m <= BICHORD_TOP else 3


def strike_ratio(m):
    # Conklin: a little under 1/8 through mid-scale, falling fast above A4.
    if m <= 69:
        return BETA_BASS - BETA_SLOPE * (m - 21)
    top = BETA_BASS - BETA_SLOPE * 48
    return top - BETA_TOP_DROP * ((m - 69) / 39.0) ** 1.5


def contact_time(m):
    # Askenfelt/Chaigne: 4-5 ms at C1, below 1 ms at C7, at mf.
    return CONTACT_C1_S * 2.0 ** (-(m - 24) / CONTACT_HALVING_KEYS)


def t60_after(f1):
    # Fundamental's slow decay: a floor plus bridge and air loss rising with f.
    return 1.0 / (T60_FLOOR_INV + f1 / T60_HZ)


def partial_rate(base_rate, f, f1):
    # Internal and air loss of the wire grow with frequency:
    # sigma_n = sigma(f1) + a (f_n - f1) + b (f_n - f1)^2.
    x = max(0.0, f - f1)
    return base_rate + LOSS_LINEAR * x + LOSS_QUADRATIC * x * x


def board_radiation_db(f):
    # The board radiates poorly below its first mode (12 dB/oct), rises to
    # 1 kHz and is flat above.
    r = 0.0
    if f < 1000.0:
        r -= BOARD_RISE_DB * math.log2(1000.0 / max(f, BOARD_FIRST_HZ))
    if f < BOARD_FIRST_HZ:
        r -= 12.0 * math.log2(BOARD_FIRST_HZ / f)
    return r


def contact_rolloff_db(f, contact_s):
    # Half-sine force of length tau: low-pass 1/(1 + (2 pi f T)^2)^r, T = tau/pi.
    return -10.0 * ROLLOFF * math.log10(1.0 + (2 * math.pi * f * contact_s) ** 2)


def pulse_spectrum_db(f, pulse_s):
    # |cos(pi f T) / (1 - 4 f^2 T^2)| of a half-sine pulse, its notches
    # limited to -40 dB (the pulse is never exactly a half sine).
    x = 2.0 * f * pulse_s
    if abs(1.0 - x * x) < 1e-9:
        mag = math.pi / 4.0
    else:
        mag = abs(math.cos(math.pi * f * pulse_s) / (1.0 - x * x))
    return db(max(mag, 0.01))


def key_place(m):
    return (m - 64.5) / 43.5     # -1 bass .. +1 treble, seen from the keyboard


def pan_levels(m, f, width=IMAGE_WIDTH):
    # Constant-power pan; below IMAGE_CENTRE_HZ the whole board moves and the
    # sound is centred. 0 dB / 0 dB is the centre (the mono result).
    w = min(1.0, f / IMAGE_CENTRE_HZ)
    theta = math.pi / 4.0 * (1.0 + width * key_place(m) * w)
    return db(math.sqrt(2) * math.cos(theta)), db(math.sqrt(2) * math.sin(theta))


def pair_delay(m):
    # Arrival difference at a spaced pair: bass reaches the left first.
    return -key_place(m) * IMAGE_WIDTH * MIC_SPACING_M / SOUND_SPEED


def pan_entry(m, f, rng, scatter=True):
    a_db, b_db = pan_levels(m, f)
    dt = pair_delay(m)
    a_ang, b_ang = math.pi * f * dt, -math.pi * f * dt
    if scatter and f > SCATTER_FROM_HZ:
        # Strings cross and the board scatters: small random level and phase.
        a_db += rng.uniform(-SCATTER_DB, SCATTER_DB)
        b_db += rng.uniform(-SCATTER_DB, SCATTER_DB)
        a_ang += rng.uniform(-SCATTER_RAD, SCATTER_RAD)
        b_ang += rng.uniform(-SCATTER_RAD, SCATTER_RAD)
    return [dec(a_db, 2), dec(wrap(a_ang), 3), dec(b_db, 2), dec(wrap(b_ang), 3)]


def spread_entry(f, rng):
    # Board modes radiate from the whole board: near centre, the phase between
    # the microphones random above IMAGE_CENTRE_HZ, coherent below.
    a_db, b_db = rng.uniform(-3, 3), rng.uniform(-3, 3)
    diff = rng.uniform(-math.pi, math.pi) * min(1.0, f / IMAGE_CENTRE_HZ)
    common = rng.uniform(-math.pi, math.pi)
    return [dec(a_db, 2), dec(wrap(common + diff / 2), 3), dec(b_db, 2), dec(wrap(common - diff / 2), 3)]


def coherence(f):
    # Diffuse-field coherence of two omnis spaced s apart: sinc(2 pi f s / c).
    x = 2 * math.pi * f * MIC_SPACING_M / SOUND_SPEED
    return 1.0 if x == 0 else max(0.0, math.sin(x) / x)


def damper_fundamental_rate(m):
    anchors = DAMPER_FUNDAMENTAL_RATE
    for (lo_key, lo), (hi_key, hi) in zip(anchors, anchors[1:]):
        if m <= hi_key:
            t = max(0.0, (m - lo_key) / float(hi_key - lo_key))
            return lo * (hi / lo) ** t
    return anchors[-1][1]


def cents_to_hz(f, cents):
    return f * (2.0 ** (cents / 1200.0) - 1.0)


# ------------------------------------------------------------ shared modes


def board_modes():
    """Soundboard mode frequencies from the first mode to BOARD_TOP_HZ.

    A thin plate has a constant modal density sqrt(3) S / (c_L h); the ribs
    thin it out above BOARD_RIB_HZ. Spacings are jittered around the mean.
    """
    rng = SplitMix64(SEED ^ 0xB0A7D)
    modes = []
    f = BOARD_FIRST_HZ
    while f < BOARD_TOP_HZ:
        # Each mode has a shape along the bridge: sin(pi (a x + phi)), with a
        # wavenumber a that grows as sqrt(f) for bending waves.
        modes.append((f, rng.uniform(0, 1)))
        density = BOARD_DENSITY_LOW if f < BOARD_RIB_HZ else BOARD_DENSITY_HIGH
        f += rng.uniform(0.5, 1.5) / density
    return modes


def structure_modes():
    """Knock resonances of keybed, case, plate and board, log-spaced."""
    rng = SplitMix64(SEED ^ 0xC0FFEE)
    out = []
    ratio = (KNOCK_HI_HZ / KNOCK_LO_HZ) ** (1.0 / (KNOCK_STRUCTURE_MODES - 1))
    for i in range(KNOCK_STRUCTURE_MODES):
        f = KNOCK_LO_HZ * ratio ** (i + rng.uniform(-0.3, 0.3))
        out.append((f, rng.uniform(0, 1), rng.uniform(-6, 0)))
    return out


def mode_shape(f, phase, x):
    # Bending-wave shape at a point x (0..1) along the bridge.
    a = 2.0 * math.sqrt(f / BOARD_FIRST_HZ)
    return math.sin(math.pi * (a * x + phase))


def bridge_point(m):
    return 0.05 + 0.9 * (m - MIDI_LO) / float(MIDI_HI - MIDI_LO)


# --------------------------------------------------------------- one key


def make_key(m, boards, structure):
    B = inharmonicity(m)
    f1 = f_equal(m) * 2.0 ** (stretch_cents(m) / 1200.0)
    f0 = f1 / math.sqrt(1.0 + B)            # ideal-string fundamental
    n_strings = strings(m)
    beta = strike_ratio(m)
    tau = contact_time(m)
    contact_s = tau / math.pi
    slope_db = 20.0 / math.log(10.0) / REFERENCE_VELOCITY   # level ~ 20 log10(v)
    rng = rng_for(m, 1)

    after0 = t60_after(f1)
    prompt0 = after0 / PROMPT_RATIO[n_strings]
    rate_after0, rate_prompt0 = LN1000 / after0, LN1000 / prompt0

    # ---- partials: f_n = n f0 sqrt(1 + B n^2)
    rows = []
    n = 1
    while n <= MAX_PARTIAL_ROWS:
        hz = n * f0 * math.sqrt(1.0 + B * n * n)
        if hz >= PARTIAL_LIMIT_HZ:
            break
        # Strike position: mode n is driven ~ sin(n pi beta), with a phase flip
        # past each notch.
        drive = math.sin(n * math.pi * beta)
        level = (db(max(abs(drive), NOTCH_FLOOR)) + contact_rolloff_db(hz, contact_s) + board_radiation_db(hz))
        base_phase = 0.0 if drive >= 0 else math.pi
        t_prompt = LN1000 / partial_rate(rate_prompt0, hz, f1)
        t_after = LN1000 / partial_rate(rate_after0, hz, f1)
        modes = []
        if t_prompt / t_after >= SINGLE_MODE_RATIO:
            modes.append((0.0, 0.5 * (t_prompt + t_after), 1.0))
        elif n_strings == 1:
            modes.append((0.0, t_prompt, 1.0))
            modes.append((0.0, t_after, POLARISATION_GAIN * rng.uniform(0.8, 1.2)))
        else:
            modes.append((0.0, t_prompt, 1.0))
            # Antiphase normal modes of the unison, mistuned by the spread.
            spread = UNISON_CENTS * rng.uniform(0.7, 1.3)
            detunes = [0.6 * spread] if n_strings == 2 else [0.55 * spread, -0.45 * spread]
            for c in detunes:
                modes.append((cents_to_hz(hz, c), t_after, AFTER_GAIN * rng.uniform(0.8, 1.2)))
        rows.append({"n": n, "hz": hz, "level": level, "phase": base_phase, "modes": modes})
        n += 1

    # Loudness: every key's partial power summed to the same target.
    target = KEY_LEVEL_DB + (TOP_OCTAVE_LEVEL_DB * (m - 96) / 12.0 if m > 96 else 0.0)
    power = sum(10 ** (r["level"] / 10) * sum(g * g for _, _, g in r["modes"]) for r in rows)
    shift = target - 10 * math.log10(power)
    for r in rows:
        r["level"] += shift
    top_level = max(r["level"] for r in rows)

    partials, image_partials, voicing, strip, damper_partials = [], [], [], [], []
    damped = m <= DAMPER_TOP
    x_d = lerp_keys(m, 21, DAMPER_POSITION_BASS, DAMPER_TOP, DAMPER_POSITION_TOP)
    d_key = damper_fundamental_rate(m) / (0.3 + 1.4 * math.sin(math.pi * x_d) ** 2)
    w1 = 2 * math.pi * rows[0]["hz"]

    def contact_gain(w, t):
        return 10.0 * ROLLOFF * math.log10(1.0 + (w * t) ** 2)

    for r in rows:
        hz = r["hz"]
        # velocity_db 0: the excitation's slope carries the level law.
        row = [sig(hz, 8), dec(r["level"], 3), 0.0]
        for detune, t60, gain in r["modes"]:
            phase = wrap(r["phase"] + rng.uniform(-0.2, 0.2))
            row.append([sig(detune, 5), sig(t60, 5), sig(gain, 4), dec(phase, 4)])
        partials.append(row)
        if len(r["modes"]) > 1 and hz > SCATTER_FROM_HZ:
            image_partials.append([pan_entry(m, hz + d, rng) for d, _, _ in r["modes"]])
        else:
            image_partials.append([pan_entry(m, hz, rng)])

        # Voicing: level change of this partial against the fundamental when
        # the felt is one octave of hammer speed harder or softer (contact
        # time ~ speed^-alpha).
        w = 2 * math.pi * hz

        def c(h, w_):
            return -contact_gain(w_, contact_s * 2.0 ** (-FELT_EXPONENT * h)) + contact_gain(w_, contact_s)

        harder = c(1, w) - c(1, w1)
        softer = -(c(-1, w) - c(-1, w1))
        voicing.append([dec(softer, 2), dec(harder, 2)])

        # Felt strip: longer contact and a broadband loss, for 4 felt amounts
        # by 4 velocities.
        for felt in STRIP_FELT:
            for v in STRIP_VELOCITY:
                te = contact_s * (v / REFERENCE_VELOCITY) ** (-FELT_EXPONENT)
                k = 1.0 + 2.0 * felt * (1.0 - 0.5 * v)
                strip.append(dec(-contact_gain(w, te * k) + contact_gain(w, te) - STRIP_LOSS_DB * felt, 2))

        if damped:
            s = math.sin(r["n"] * math.pi * x_d)
            damper_partials.append(sig(d_key * (0.3 + 1.4 * s * s), 5))

    # ---- body: the board modes this key's bridge point drives hardest
    x = bridge_point(m)
    candidates = []
    for f, shape in boards:
        coupling = abs(mode_shape(f, shape, x))
        level = db(max(coupling, 1e-3)) + contact_rolloff_db(f, contact_s) + board_radiation_db(f)
        candidates.append((level, f))
    count = round(lerp_keys(m, MIDI_LO, BODY_ROWS_BASS, MIDI_HI, BODY_ROWS_TREBLE))
    chosen = sorted(sorted(candidates, reverse=True)[:count], key=lambda c: c[1])
    # The strongest chosen mode sits BODY_BELOW_DB under the strongest partial;
    # coupling, pulse and radiation only set the others relative to it.
    body_shift = top_level - BODY_BELOW_DB - max(level for level, _ in chosen)
    chosen = [(level + body_shift, f) for level, f in chosen]
    body, image_body = [], []
    brng = rng_for(m, 2)
    for level, f in chosen:
        # Two poles spread over the mode's bandwidth eta f; T60 = 2.2/(eta f).
        t60 = 2.2 / (BOARD_ETA * f)
        half = BOARD_ETA * f / 4.0
        body.append([sig(f, 7), dec(level, 3), dec(slope_db, 3),
                     [sig(half, 5), sig(t60, 5), 0.7071, dec(brng.uniform(-math.pi, math.pi), 4)],
                     [sig(-half, 5), sig(t60, 5), 0.7071, dec(brng.uniform(-math.pi, math.pi), 4)]])
        image_body.append([spread_entry(f, brng)])

    # ---- knock: structure modes below the pulse's bandwidth
    pulse_s = KNOCK_PULSE_RATIO * tau
    limit = KNOCK_BANDWIDTH / pulse_s
    struct = [s for s in structure if s[0] <= limit]
    if len(struct) < KNOCK_MIN_MODES:
        struct = structure[:KNOCK_MIN_MODES]
    struct = struct[:KNOCK_MAX_MODES]
    if m <= TOP_OCTAVE_KEY:
        below = lerp_keys(m, TOP_OCTAVE_KEY - 12, KNOCK_BELOW_DB, TOP_OCTAVE_KEY, KNOCK_TOP_OCTAVE_BELOW_DB)
    else:
        below = lerp_keys(m, TOP_OCTAVE_KEY, KNOCK_TOP_OCTAVE_BELOW_DB, MIDI_HI, KNOCK_TOP_BELOW_DB)
    raw = []
    for f, shape, own_db in struct:
        shape_at = mode_shape(f, shape, x)
        # Polarity: sign of the mode's shape where the key drives it.
        polarity = 1.0 if shape_at >= 0 else -1.0
        raw.append([f, pulse_spectrum_db(f, pulse_s) + own_db + db(max(abs(shape_at), 0.05)),
                    min(60.0, 2.2 / (KNOCK_ETA * f)), polarity])
    knock_power = sum(10 ** (r[1] / 10) for r in raw)
    knock_shift = (target - below) - 10 * math.log10(knock_power)
    knock_modes = [[sig(f, 6), dec(l + knock_shift, 3), sig(t, 4), p] for f, l, t, p in raw]

    bands = []
    f = NOISE_BANDS_FROM_HZ
    while f <= NOISE_BANDWIDTH / pulse_s and len(bands) < NOISE_MAX_BANDS:
        bands.append(f)
        f *= 2.0 ** (1.0 / 3.0)
    while len(bands) < NOISE_MIN_BANDS:
        bands.append(f)
        f *= 2.0 ** (1.0 / 3.0)
    # Third-octave bands of the knock's noise, weighted by the pulse's content
    # and by the band's width.
    noise_raw = [(f, pulse_spectrum_db(f, pulse_s) + 10 * math.log10(f * (2 ** (1 / 6) - 2 ** (-1 / 6))))
                 for f in bands]
    noise_power = sum(10 ** (l / 10) for _, l in noise_raw)
    noise_shift = (target - below - NOISE_BELOW_KNOCK_DB) - 10 * math.log10(noise_power)
    knock_noise = [[sig(f, 6), dec(l + noise_shift, 3), sig(min(0.3, max(0.02, 2.2 / (NOISE_ETA * f))), 4)]
                   for f, l in noise_raw]

    krng = rng_for(m, 3)
    image = {
        "partials": image_partials,
        "body": image_body,
        "knock_modes": [spread_entry(k[0], krng) for k in knock_modes],
        "knock_noise": [[dec(pan_levels(m, k[0])[0], 3), dec(pan_levels(m, k[0])[1], 3), dec(coherence(k[0]), 4)]
                        for k in knock_noise],
        "knock_lag_s": sig(pair_delay(m), 5),
    }

    key = {
        "midi": m,
        "role": role(m),
        "partials": partials,
        "body": body,
        # [slope_db, bright_db, bright_power, contact_s, contact_exponent, rolloff]:
        # level ~ 20 log10(v); brightening of a contact shortening with speed.
        "excitation": [dec(slope_db, 4), dec(6.02 * ROLLOFF * FELT_EXPONENT, 3), 0.75, sig(contact_s, 5),
                       FELT_EXPONENT, ROLLOFF],
        "knock": {
            "pulse_s": sig(pulse_s, 5),
            "pulse_exponent": FELT_EXPONENT,
            "slope_db": dec(KNOCK_VELOCITY_FACTOR * slope_db, 3),
            "modes": knock_modes,
            "noise": knock_noise,
        },
        "image": image,
    }

    if m in LONGITUDINAL_KEYS:
        # Longitudinal modes k f0 / sqrt(strain); driven by pairs of partials
        # summing near f_L, i.e. partials near f_L / 2.
        f_l1 = f0 / math.sqrt(STRAIN)
        lmodes = []
        for k in (1, 2):
            fl = k * f_l1
            if k == 2 and fl > LONGITUDINAL_SECOND_BELOW_HZ:
                break
            near = min(rows, key=lambda r: abs(r["hz"] - fl))
            level = max(-60.0, min(80.0, near["level"] - LONGITUDINAL_BELOW_DB))
            t60 = min(1.0, max(0.1, 2.2 / (LONGITUDINAL_ETA * fl)))
            lmodes.append([sig(fl, 7), dec(level, 3), sig(t60, 4)])
        left, right = pan_levels(m, f_l1)
        key["longitudinal"] = {"modes": lmodes, "spread_hz": sig(LONGITUDINAL_SPREAD * f_l1, 5),
                               "left_db": dec(left, 3), "right_db": dec(right, 3)}

    if m <= ARRIVAL_TOP:
        # Stiff-string group delay: high partials reach the bridge early.
        key["arrival"] = {"f0": sig(f0, 8), "b": sig(B, 6),
                          "board": dec(lerp_keys(m, 21, ARRIVAL_BOARD_BASS, ARRIVAL_TOP, ARRIVAL_BOARD_TOP), 4)}

    if damped:
        t = (m - 21) / float(DAMPER_TOP - 21)
        key["damper"] = {
            "damped": True,
            "delay_s": dec(0.04 - 0.03 * t, 5),          # key-up to felt contact
            "landing_s": dec(0.02 - 0.015 * t, 5),
            "partials": damper_partials,
            "body": [0.0] * len(body),                    # the felt does not touch the board
            "buzz": dec(2.0 * max(0.0, (40 - m) / 19.0), 3),
            "thump_db": dec(-30.0 - 10.0 * t, 3),
            "thump_pulse_s": dec(0.015 - 0.01 * t, 5),
        }
    else:
        # No felt: the strings ring on after key-up and in sympathy. The group
        # still says so explicitly: one of all zeros reads as a key without
        # any damper data, which the player and the sympathetic strings treat
        # as an ordinary damped string.
        # Nothing lands, so the thump is silent and has no pulse.
        key["damper"] = {"damped": False, "delay_s": 0.0, "landing_s": 0.0, "partials": [], "body": [],
                         "buzz": 0.0, "thump_db": UNDAMPED_THUMP_DB, "thump_pulse_s": 0.0}

    key["voicing"] = voicing
    key["strip"] = [strip[i:i + 16] for i in range(0, len(strip), 16)]
    # How much the felt strip lengthens the knock pulse, log2 k(F, v).
    key["strip_contact"] = [dec(math.log2(1.0 + 2.0 * felt * (1.0 - 0.5 * v)), 4)
                            for felt in STRIP_FELT for v in STRIP_VELOCITY]
    key["voicing_contact"] = [-FELT_EXPONENT, -FELT_EXPONENT]   # harder felt, shorter pulse
    # The force builds over the first half of the contact.
    key["rise_s"] = sig(0.5 * tau, 5)
    # The first wave needs (1 - beta) L / c = (1 - beta) / (2 f0) to the bridge.
    key["delay_s"] = sig((1.0 - beta) / (2.0 * f0), 5)
    # 20 log10(v / v_ref) to second order around the reference.
    key["velocity_curve_db"] = dec(-20.0 / math.log(10.0) / (2 * REFERENCE_VELOCITY ** 2), 4)
    key["decay_velocity_oct"] = 0.0                       # dynamics leave decay alone
    return key


def role(m):
    if m in ROLES_FITTED:
        return "fitted"
    if m in ROLES_HELD_OUT:
        return "held-out"
    if m in ROLES_EXCLUDED:
        return "excluded"
    return "law"


def check_layout(keys):
    """Stops a run whose changed constants left the set's layout.

    The layout is fixed, whatever the constants say: 88 keys 21..108, 3-96
    partial rows of 1-3 modes, 12-68 body rows of 2 modes, a six-number
    excitation, 4-33 knock modes and 3-14 noise bands, a full image, dampers
    on 21..89, longitudinal motion (1-2 modes) on 21..72 but 69, an arrival on
    21..47, a voicing pair and 16 strip values per row, no hammer and no knock
    velocity law, and 30 keys with a role other than "law".
    """
    assert [k["midi"] for k in keys] == list(range(21, 109))
    for k in keys:
        m = k["midi"]
        rows = len(k["partials"])
        assert 3 <= rows <= 96, m
        assert all(4 <= len(r) <= 6 for r in k["partials"]), m
        assert 12 <= len(k["body"]) <= 68 and all(len(r) == 5 for r in k["body"]), m
        assert len(k["excitation"]) == 6, m
        assert 4 <= len(k["knock"]["modes"]) <= 33 and all(len(e) == 4 for e in k["knock"]["modes"]), m
        assert 3 <= len(k["knock"]["noise"]) <= 14, m
        assert "velocity_law" not in k["knock"] and "hammer" not in k, m
        image = k["image"]
        assert len(image["partials"]) == rows and len(image["body"]) == len(k["body"]), m
        assert len(image["knock_modes"]) == len(k["knock"]["modes"]), m
        assert len(image["knock_noise"]) == len(k["knock"]["noise"]), m
        assert k["damper"]["damped"] == (m <= 89), m
        assert ("longitudinal" in k) == (m <= 72 and m != 69), m
        assert 1 <= len(k.get("longitudinal", {"modes": [0]})["modes"]) <= 2, m
        assert ("arrival" in k) == (m <= 47), m
        assert len(k["voicing"]) == rows and len(k["strip"]) == rows, m
        assert all(len(r) == 16 for r in k["strip"]), m
        assert len(k["strip_contact"]) == 16 and len(k["voicing_contact"]) == 2, m
    assert sum(k["role"] != "law" for k in keys) == 30


def generate():
    boards = board_modes()
    structure = structure_modes()
    keys = [make_key(m, boards, structure) for m in range(MIDI_LO, MIDI_HI + 1)]
    check_layout(keys)
    head = {
        "format": FORMAT,
        "name": {"set": SET_NAME, "instrument": "concert grand"},
        "source": {
            "generator": "tools/piano-tables/generate.py",
            "method": "physical laws; every number derived, none measured",
            "fitted": ROLES_FITTED,
            "held_out": ROLES_HELD_OUT,
            "excluded": ROLES_EXCLUDED,
        },
        "reference_velocity": REFERENCE_VELOCITY,
    }
    dump = lambda v: json.dumps(v, separators=(",", ":"), allow_nan=False)
    lines = ["{"]
    for name, value in head.items():
        lines.append(f'"{name}":{dump(value)},')
    lines.append('"keys":[')
    lines.append(",\n".join(dump(k) for k in keys))
    lines.append("]}")
    return "\n".join(lines) + "\n"


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    default = os.path.join(here, "..", "..", "data", "files", "piano", "vorn-grand.json")
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-o", "--output", default=os.path.normpath(default))
    args = parser.parse_args()
    text = generate()
    os.makedirs(os.path.dirname(args.output), exist_ok=True)
    with open(args.output, "w", encoding="ascii", newline="\n") as f:
        f.write(text)
    print(f"{args.output}: {len(text)} bytes")


if __name__ == "__main__":
    main()
