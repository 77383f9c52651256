// Runs before the program's static constructors: Node's RYK_ISA reaches the library's getenv, so
// that a test run can force an instruction-set level.
Module['preRun'] = [function () {
  if (process.env.RYK_ISA !== undefined) ENV['RYK_ISA'] = process.env.RYK_ISA;
}];
