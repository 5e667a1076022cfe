/*
 * Turns the mono sum of the organ voices into stereo, one sample at a time. Voices add into a
 * cabinet's pending input, and the flush once per frame sends it through the scanner delay, then
 * in parallel through the drum and horn rotors, whose outputs are panned and summed. Rates, mix
 * and depth move by ramps timed on the cabinet's own sample clock, so a cabinet must be started
 * before it can process or follow a new choice. The selected speed and setting live in the
 * destinations and are handed to a cabinet when it is activated.
 */
#include "dsp/src/organ_cabinet.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

namespace vorn {
namespace {

// Finite as stored and still finite once narrowed to single precision.
bool finite(double x) noexcept { return std::isfinite(x) && std::isfinite(static_cast<float>(x)); }

bool positive(double x) noexcept { return finite(x) && x > 0.0; }

// The upper limit of one second also bounds the memory of a line: at 384000 Hz it takes 384002
// entries.
bool line_capacity_ok(double max_delay) noexcept {
  return finite(max_delay) && max_delay > 0.0 && max_delay <= 1.0;
}

// The swing counts by magnitude because the oscillator moves the delay both ways: a centre of
// 0.005 s with a swing of -0.004 s needs 0.009 s. A NaN or infinite swing fails the comparison
// too, which is why rotor_ok has no separate check for doppler.
bool swept_fits(double max_delay, double swing, float delay) noexcept {
  return std::fabs(swing) + static_cast<double>(delay) <= max_delay;
}

bool mix_depth_ok(const MixDepth& m) noexcept { return finite(m.mix) && finite(m.depth); }

bool rotor_ok(const RotorSpec& r) noexcept {
  return finite(r.initial_rate) && positive(r.ramp) && line_capacity_ok(r.max_delay) &&
         finite(r.delay) && r.delay >= 0.0f && swept_fits(r.max_delay, r.doppler, r.delay) &&
         finite(r.amplitude) && finite(r.tremolo) && finite(r.width);
}

CabinetDelayLine line_new(double max_delay, double sample_rate) {
  // Two entries past the longest delay keep the interpolation's second entry
  // inside the line.
  const auto length = static_cast<uint64_t>(std::ceil(max_delay * sample_rate)) + 2;
  return CabinetDelayLine{std::vector<float>(length, 0.0f), 0, static_cast<float>(sample_rate)};
}

void line_write(CabinetDelayLine& line, double x) noexcept {
  line.buffer[line.write] = static_cast<float>(x);
}

// Counts back from the write entry, which holds the newest sample as long as the line has not been
// advanced yet. With 10 entries, write at 3 and a delay of 2.5 samples, r is 10.5 and wraps to
// 0.5, so the result is the mean of entries 0 and 1.
double line_read(const CabinetDelayLine& line, double delay_seconds) noexcept {
  const auto length = static_cast<double>(line.buffer.size());
  double d = std::max(delay_seconds, 0.0) * static_cast<double>(line.sample_rate);
  d = std::min(d, length - 1.0);  // the settings check keeps every sweep inside; stay safe anyway
  double r = length - d + static_cast<double>(line.write);
  // With d between 0 and length - 1 and write below length, r stays under twice the length, so one
  // subtraction is enough.
  if (r >= length) r -= length;
  const auto i = static_cast<uint64_t>(r);
  const double f = r - static_cast<double>(i);
  const uint64_t next = i + 1 == line.buffer.size() ? 0 : i + 1;
  return (1.0 - f) * static_cast<double>(line.buffer[i]) + f * static_cast<double>(line.buffer[next]);
}

void line_advance(CabinetDelayLine& line) noexcept {
  line.write = line.write + 1 == line.buffer.size() ? 0 : line.write + 1;
}

Ramp ramp_at(double value) noexcept {
  Ramp r;
  r.value = static_cast<float>(value);
  r.target = r.value;
  return r;
}

// Whether a rate ramp glides within the 128-sample block holding sample n:
// the oscillator then steps sample by sample instead of by block.
bool gliding_in_block(const Ramp& r, uint64_t n, double sample_rate) noexcept {
  // For n = 300 the block ends at sample 383, so a ramp that starts at sample 384 does not count
  // until the next block.
  const double block_end = static_cast<double>((n & ~uint64_t{127}) + 127);
  return r.active != 0 && r.start * sample_rate <= block_end;
}

struct Rotor {
  double out = 0.0;
  double theta = 0.0;
};

// Runs one rotor for one sample. A single oscillator value w drives the delay, the loudness and
// the pan, so the three movements stay locked to each other. The caller supplies the same input s
// to both rotors, and the split filter picks the band that this one carries.
Rotor rotor_step(const RotorSpec& spec, WavetableOsc& osc, Ramp& rate_ramp, BiquadChannel& split,
                 CabinetDelayLine& line, const Wavetable& table, double s, uint64_t u, bool first,
                 double sr) noexcept {
  const float rate = ramp_value_at(rate_ramp, u, sr);
  const bool flag = first || gliding_in_block(rate_ramp, u, sr);
  const double w = static_cast<double>(
      wavetable_oscillator_tick(osc, table, u, rate, rate * table.points_per_hz, flag));
  // Write, read, advance must stay in this order: the read takes the write entry as delay 0, and
  // after the advance that entry would be the oldest one.
  line_write(line, biquad_channel_process(split, s));
  const double read = line_read(
      line, static_cast<double>(spec.delay) + static_cast<double>(spec.doppler) * w);
  line_advance(line);
  Rotor r;
  r.out = (static_cast<double>(spec.amplitude) + static_cast<double>(spec.tremolo) * w) * read;
  // Maps the pan to an angle from 0 (left) to a quarter turn (right). The cosine and sine taken
  // later keep the summed power constant: a pan of 0 gives 45 degrees and about 0.707 on both
  // sides. The clamp keeps a width above 1 from turning past either side.
  const double pan = std::clamp(static_cast<double>(spec.width) * w, -1.0, 1.0);
  r.theta = (pan * 0.5 + 0.5) * (std::numbers::pi / 2.0);
  return r;
}

// Indexes speeds without a check, so callers must reject values of kCabinetChoices or more first.
// Drum and horn have their own ramp times and may arrive at different moments.
void head_for_speed(OrganCabinet& c, uint32_t speed, double at) noexcept {
  const RotorSpeeds& s = c.spec.speeds[speed];
  ramp_retarget(c.drum_rate, static_cast<float>(s.drum), at, c.spec.drum.ramp, c.sample_rate);
  ramp_retarget(c.horn_rate, static_cast<float>(s.horn), at, c.spec.horn.ramp, c.sample_rate);
}

void head_for_setting(OrganCabinet& c, uint32_t setting, double at) noexcept {
  const MixDepth& m = c.spec.settings[setting];
  // Dry and wet are complementary targets with a common start and duration: a mix of 0.3 heads for
  // 0.7 dry and 0.3 wet.
  ramp_retarget(c.dry, static_cast<float>(1.0 - m.mix), at, c.spec.ramp, c.sample_rate);
  ramp_retarget(c.wet, static_cast<float>(m.mix), at, c.spec.ramp, c.sample_rate);
  ramp_retarget(c.depth, static_cast<float>(m.depth), at, c.spec.ramp, c.sample_rate);
}

// Time of the next sample to be processed, which is where a newly requested ramp begins.
double clock_seconds(const OrganCabinet& c) noexcept {
  return static_cast<double>(c.clock) / c.sample_rate;
}

}  // namespace

// Rates may be zero or negative here; only values such as ramp times, line capacities, and the
// crossover's frequency and q must be positive. The default speed and setting are not examined,
// and organ_destinations_new limits them instead.
bool organ_cabinet_spec_is_valid(const OrganCabinetSpec& spec) noexcept {
  if (!finite(spec.input_gain) || !finite(spec.rate)) return false;
  if (!positive(spec.ramp)) return false;
  if (!mix_depth_ok(spec.initial)) return false;
  for (const MixDepth& m : spec.settings) {
    if (!mix_depth_ok(m)) return false;
  }
  if (!line_capacity_ok(spec.max_delay) || !finite(spec.delay) || spec.delay < 0.0f) return false;
  // The initial depth and all selectable depths are checked, since a ramp can head for any of
  // them.
  if (!swept_fits(spec.max_delay, spec.initial.depth, spec.delay)) return false;
  for (const MixDepth& m : spec.settings) {
    if (!swept_fits(spec.max_delay, m.depth, spec.delay)) return false;
  }
  if (!positive(spec.crossover_frequency) || !positive(spec.crossover_q)) return false;
  if (!rotor_ok(spec.drum) || !rotor_ok(spec.horn)) return false;
  for (const RotorSpeeds& s : spec.speeds) {
    if (!finite(s.drum) || !finite(s.horn)) return false;
  }
  return true;
}

// Does all the allocation, the wavetable and three delay lines, so that starting and processing
// need none. A failed filter design or table build returns its own error code.
EngineResult<OrganCabinet> organ_cabinet_new(const OrganCabinetSpec& spec, double sample_rate) {
  if (!std::isfinite(sample_rate) || sample_rate < 8000.0 || sample_rate > 384000.0) {
    return engine_fail<OrganCabinet>(EngineError::InvalidSampleRate);
  }
  if (!organ_cabinet_spec_is_valid(spec)) return engine_fail<OrganCabinet>(EngineError::InvalidParameter);
  const EngineResult<BiquadCoeffs> low =
      biquad_design(FilterShape::Lowpass, sample_rate, spec.crossover_frequency, spec.crossover_q, 0.0);
  if (!low.ok()) return engine_fail<OrganCabinet>(low.error());
  const EngineResult<BiquadCoeffs> high =
      biquad_design(FilterShape::Highpass, sample_rate, spec.crossover_frequency, spec.crossover_q, 0.0);
  if (!high.ok()) return engine_fail<OrganCabinet>(high.error());
  WavetableBuild table = wavetable_build(kWaveSine, sample_rate);
  if (!table.ok()) return engine_fail<OrganCabinet>(table.error());

  OrganCabinet c;
  c.spec = spec;
  c.wavetable = std::move(table.value);
  c.sample_rate = sample_rate;
  c.drum_rate = ramp_at(spec.drum.initial_rate);
  c.horn_rate = ramp_at(spec.horn.initial_rate);
  c.dry = ramp_at(1.0 - spec.initial.mix);
  c.wet = ramp_at(spec.initial.mix);
  c.depth = ramp_at(spec.initial.depth);
  c.scanner_line = line_new(spec.max_delay, sample_rate);
  c.drum_line = line_new(spec.drum.max_delay, sample_rate);
  c.horn_line = line_new(spec.horn.max_delay, sample_rate);
  biquad_channel_set(c.drum_crossover, low.value);
  biquad_channel_set(c.horn_crossover, high.value);
  return engine_ok(std::move(c));
}

uint8_t organ_cabinet_start(OrganCabinet& c, uint64_t start, uint32_t speed,
                            uint32_t setting) noexcept {
  // Both checks come before the first write, so a refused start leaves the cabinet as it was.
  if (c.started) return engine_status(EngineError::PreparationAfterStart);
  if (speed >= kCabinetChoices || setting >= kCabinetChoices) {
    return engine_status(EngineError::InvalidParameter);
  }
  c.started = start;
  // The clock must be set before the two calls below, because they take their ramp start time from
  // it.
  c.clock = start;
  head_for_speed(c, speed, clock_seconds(c));
  head_for_setting(c, setting, clock_seconds(c));
  return kEngineOk;
}

uint8_t organ_cabinet_process(OrganCabinet& c, std::span<const float> input, std::span<float> left,
                              std::span<float> right) noexcept {
  if (!c.started) return engine_status(EngineError::NotPrepared);
  if (left.size() != input.size() || right.size() != input.size()) {
    return engine_status(EngineError::UnequalChannels);
  }
  // Compares with the room left instead of adding, since clock plus size could itself wrap round.
  if (input.size() > std::numeric_limits<uint64_t>::max() - c.clock) {
    return engine_status(EngineError::InvalidParameter);
  }
  // The whole block is scanned before any state changes. A NaN let in halfway would stay in the
  // recursive crossover filters and spoil all later output.
  for (float x : input) {
    if (!std::isfinite(x)) return engine_status(EngineError::InvalidParameter);
  }
  const double sr = c.sample_rate;
  const OrganCabinetSpec& spec = c.spec;
  const uint64_t start_block = *c.started >> 7;
  for (std::size_t k = 0; k < input.size(); ++k) {
    const uint64_t u = c.clock;
    // True up to the end of the 128-sample block in which the cabinet started. A start at sample
    // 300 lies in block 2, so this holds for samples 300 to 383.
    const bool first = (u >> 7) == start_block;

    const double v = static_cast<double>(wavetable_oscillator_tick(
        c.scanner_osc, c.wavetable, u, spec.rate, spec.rate * c.wavetable.points_per_hz, first));
    const double depth = static_cast<double>(ramp_value_at(c.depth, u, sr));
    const double in = static_cast<double>(spec.input_gain) * static_cast<double>(input[k]);
    line_write(c.scanner_line, in);
    // With a centre of 0.002 s and a depth of 0.001 s, an oscillator value of 1 reads 0.003 s back
    // and -1 reads 0.001 s back.
    const double read = line_read(c.scanner_line, static_cast<double>(spec.delay) + v * depth);
    line_advance(c.scanner_line);
    const double dry = static_cast<double>(ramp_value_at(c.dry, u, sr));
    const double wet = static_cast<double>(ramp_value_at(c.wet, u, sr));
    const double s = in * dry + read * wet;

    const Rotor drum = rotor_step(spec.drum, c.drum_osc, c.drum_rate, c.drum_crossover, c.drum_line,
                                  c.wavetable, s, u, first, sr);
    const Rotor horn = rotor_step(spec.horn, c.horn_osc, c.horn_rate, c.horn_crossover, c.horn_line,
                                  c.wavetable, s, u, first, sr);
    left[k] = static_cast<float>(std::cos(horn.theta) * horn.out + std::cos(drum.theta) * drum.out);
    right[k] = static_cast<float>(std::sin(horn.theta) * horn.out + std::sin(drum.theta) * drum.out);
    // Advancing per sample lets the ramps and oscillators see the same index however the input is
    // cut into blocks.
    c.clock = u + 1;
  }
  return kEngineOk;
}

OrganDestinations organ_destinations_new(std::vector<OrganCabinet> cabinets) {
  OrganDestinations d;
  if (!cabinets.empty()) {
    // A default outside the choices is pulled to the last one, so 7 becomes 2. This must be read
    // before the vector is moved away below.
    d.rotary_speed = std::min(cabinets.front().spec.default_speed, kCabinetChoices - 1);
    d.scanner_setting = std::min(cabinets.front().spec.default_setting, kCabinetChoices - 1);
  }
  d.cabinets = std::move(cabinets);
  return d;
}

uint8_t organ_destinations_set_rotary_speed(OrganDestinations& d, uint32_t speed) noexcept {
  if (speed >= kCabinetChoices) return engine_status(EngineError::InvalidParameter);
  // Stored before the loop, so a cabinet activated later starts with this choice as well.
  d.rotary_speed = speed;
  uint8_t status = kEngineOk;
  for (OrganCabinet& c : d.cabinets) {
    if (!c.active) continue;
    if (!c.started) {
      // Remembers the first failure but goes on, so the other active cabinets still change speed.
      if (status == kEngineOk) status = engine_status(EngineError::NotPrepared);
      continue;
    }
    head_for_speed(c, speed, clock_seconds(c));
  }
  return status;
}

// Moves only the dry, wet and depth ramps; the scanner's rate stays fixed by the spec.
uint8_t organ_destinations_set_scanner(OrganDestinations& d, uint32_t setting) noexcept {
  if (setting >= kCabinetChoices) return engine_status(EngineError::InvalidParameter);
  d.scanner_setting = setting;
  uint8_t status = kEngineOk;
  for (OrganCabinet& c : d.cabinets) {
    if (!c.active) continue;
    if (!c.started) {
      if (status == kEngineOk) status = engine_status(EngineError::NotPrepared);
      continue;
    }
    head_for_setting(c, setting, clock_seconds(c));
  }
  return status;
}

uint8_t organ_destinations_activate(OrganDestinations& d, uint64_t index, uint64_t start) noexcept {
  if (index >= d.cabinets.size()) return engine_status(EngineError::InvalidParameter);
  OrganCabinet& c = d.cabinets[index];
  // A repeated activation succeeds and ignores the new start; calling organ_cabinet_start again
  // would answer PreparationAfterStart.
  if (c.active) return kEngineOk;
  const uint8_t status = organ_cabinet_start(c, start, d.rotary_speed, d.scanner_setting);
  if (status != kEngineOk) return status;
  // Set only after a successful start, so the flush never meets an active cabinet without a clock
  // through this path.
  c.active = 1;
  return kEngineOk;
}

// Summing the voices first means the cabinet's effects run once per frame, whatever the number of
// voices. An inactive cabinet accepts samples too, and the sum then waits until it is active.
uint8_t organ_destinations_feed(OrganDestinations& d, uint64_t index, float sample) noexcept {
  if (index >= d.cabinets.size()) return engine_status(EngineError::InvalidParameter);
  d.cabinets[index].pending += sample;
  return kEngineOk;
}

// Must be called once per frame, because a call moves the clock of the active cabinets on by one
// sample.
EngineResult<SamplePair> organ_destinations_flush(OrganDestinations& d) noexcept {
  SamplePair sum;
  for (OrganCabinet& c : d.cabinets) {
    if (!c.active) continue;
    float l = 0.0f;
    float r = 0.0f;
    const float in = c.pending;
    c.pending = 0.0f;  // also on failure: a pending sample must not be counted twice
    const uint8_t status = organ_cabinet_process(c, std::span<const float>(&in, 1),
                                                 std::span<float>(&l, 1), std::span<float>(&r, 1));
    // The sum gathered so far is given up, and the caller receives a silent pair with the code.
    if (status != kEngineOk) return EngineResult<SamplePair>{SamplePair{}, status};
    sum.left += l;
    sum.right += r;
  }
  return engine_ok(sum);
}

}  // namespace vorn
