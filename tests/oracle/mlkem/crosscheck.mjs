// Reads lines "seed-hex message-hex" (seed = d || z, 64 bytes; message 32 bytes) from the
// file named on the command line and prints, per line, with @noble/post-quantum:
// "public-key ciphertext shared-secret rejection-secret", all hex; the last is the
// decapsulation of the ciphertext with bit 0 of byte 0 flipped.
import { readFileSync } from 'node:fs';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';

const hex = (u) => Buffer.from(u).toString('hex');
const bytes = (h) => Uint8Array.from(Buffer.from(h, 'hex'));
const out = [];
for (const line of readFileSync(process.argv[2], 'utf8').split('\n')) {
  if (!line.trim()) continue;
  const [seed, msg] = line.trim().split(/\s+/).map(bytes);
  const { publicKey, secretKey } = ml_kem768.keygen(seed);
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(publicKey, msg);
  const bad = cipherText.slice();
  bad[0] ^= 1;
  const rejected = ml_kem768.decapsulate(bad, secretKey);
  out.push([hex(publicKey), hex(cipherText), hex(sharedSecret), hex(rejected)].join(' '));
}
process.stdout.write(out.join('\n') + '\n');
