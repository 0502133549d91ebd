// The gjs tests' one assertion: prints each check and counts the failures.

export let failures = 0;

export function check(what, actual, expected) {
    const same = JSON.stringify(actual) === JSON.stringify(expected);
    print(`${same ? 'ok  ' : 'FAIL'} ${what}: ${JSON.stringify(actual)}`);
    if (!same) {
        print(`     expected ${JSON.stringify(expected)}`);
        failures++;
    }
}
