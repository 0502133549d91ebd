// The gjs tests' one assertion: prints each check and counts the failures.

export let failures = 0;

// JSON, with a BigInt written as its digits and an n.
function show(value) {
    return JSON.stringify(value, (key, v) => typeof v === 'bigint' ? `${v}n` : v);
}

export function check(what, actual, expected) {
    const same = show(actual) === show(expected);
    print(`${same ? 'ok  ' : 'FAIL'} ${what}: ${show(actual)}`);
    if (!same) {
        print(`     expected ${show(expected)}`);
        failures++;
    }
}
