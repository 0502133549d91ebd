// What the gjs test programs share: one check prints its outcome and
// counts the failures, which the program reports at its end.

export let failures = 0;

export function check(what, actual, expected) {
    const same = JSON.stringify(actual) === JSON.stringify(expected);
    print(`${same ? 'ok  ' : 'FAIL'} ${what}: ${JSON.stringify(actual)}`);
    if (!same) {
        print(`     expected ${JSON.stringify(expected)}`);
        failures++;
    }
}
