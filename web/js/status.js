export function describeLoad(when) {
  return `The module script ran at ${when.toLocaleTimeString()}.`;
}
