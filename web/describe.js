// A model's description as the tree `ryk info` prints: one line per figure, nested models indented
// under the model that holds them, and the sizes of a model that has them.

// Integers as integers, other numbers with six significant digits (48000, -18.5, 0.333333).
function number(v) {
  return Number.isInteger(v) ? String(v) : String(Number(v.toPrecision(6)));
}
const withUnit = (v, unit, whenNull) => (v === null || v === undefined ? whenNull : `${number(v)} ${unit}`);
const samples = (v, whenNull = '') => withUnit(v, v === 1 ? 'sample' : 'samples', whenNull);

export function describeTree(name, d) {
  const lines = [`${name}: ${d.architecture}`];
  const line = (depth, text) => lines.push('  '.repeat(depth) + text);
  const field = (depth, key, value) => line(depth, key + ' '.repeat(Math.max(1, 26 - key.length)) + value);
  const model = (depth, m) => {
    field(depth, 'sample rate', withUnit(m.sample_rate, 'Hz', "not given (runs at the file's rate)"));
    field(depth, 'channels', `${number(m.channels.input)} in, ${number(m.channels.output)} out`);
    field(depth, 'weights', number(m.weight_count));
    field(depth, 'receptive field', samples(m.receptive_field, 'unbounded'));
    field(depth, 'recurrent', m.recurrent ? 'yes' : 'no');
    field(depth, 'warm-up', samples(m.warm_up_samples));
    field(depth, 'latency', samples(m.latency));
    field(depth, 'multiply-adds per sample', number(m.multiply_adds_per_sample));
    const meta = m.metadata || {};
    const entry = (key, label, unit) => field(depth, label, key in meta ? `${number(meta[key])} ${unit}` : 'not given');
    entry('loudness', 'loudness', 'dB');
    entry('input_level_dbu', 'input calibration level', 'dBu');
    entry('output_level_dbu', 'output calibration level', 'dBu');
    for (const [key, value] of Object.entries(meta))
      if (!['loudness', 'input_level_dbu', 'output_level_dbu'].includes(key)) field(depth, key, JSON.stringify(value));
    for (const c of m.children || []) {
      const role = c.role === 'submodel' ? `submodel up to size ${number(c.max_value)}` : c.role;
      line(depth, `${role}: ${c.model.architecture}`);
      model(depth + 1, c.model);
    }
    if (m.forms && m.forms.length) {
      line(depth, 'sizes:');
      for (const f of m.forms) {
        const form = 'channels' in f ? `channels ${f.channels.map(number).join(', ')}` : `submodel ${number(f.submodel)}`;
        const cost = f.multiply_adds_per_sample === null ? 'cannot be built'
                                                         : `${number(f.multiply_adds_per_sample)} multiply-adds per sample`;
        field(depth + 1, `from ${number(f.min_size)}`, `${form}; ${cost}${f.active ? ' (active)' : ''}`);
      }
    }
  };
  model(1, d);
  return lines.join('\n');
}
