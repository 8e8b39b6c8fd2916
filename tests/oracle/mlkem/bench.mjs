// Times @noble/post-quantum's ML-KEM-768 and prints one JSON object of microseconds per
// operation: {"keygen": .., "encaps": .., "decaps": ..}. Optional argument: seconds per
// operation (default 1).
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';

const seconds = Number(process.argv[2] ?? 1);
const seed = Uint8Array.from({ length: 64 }, (_, i) => i);
const msg = Uint8Array.from({ length: 32 }, (_, i) => 0x40 + i);
const { publicKey, secretKey } = ml_kem768.keygen(seed);
const { cipherText } = ml_kem768.encapsulate(publicKey, msg);

function time(fn) {
  for (let i = 0; i < 20; i++) fn();  // warm up the JIT
  let n = 0;
  const start = process.hrtime.bigint();
  const budget = BigInt(Math.round(seconds * 1e9));
  let elapsed = 0n;
  while (elapsed < budget) {
    for (let i = 0; i < 10; i++) fn();
    n += 10;
    elapsed = process.hrtime.bigint() - start;
  }
  return Number(elapsed) / 1e3 / n;
}

const result = {
  keygen: time(() => ml_kem768.keygen(seed)),
  encaps: time(() => ml_kem768.encapsulate(publicKey, msg)),
  decaps: time(() => ml_kem768.decapsulate(cipherText, secretKey)),
};
process.stdout.write(JSON.stringify(result) + '\n');
